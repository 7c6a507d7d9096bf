/*
 * Converts a Journal to line-based text and back, and loads or replaces it on disk through the
 * platform calls. Decoding splits the text into lines, then words, and rejects the whole journal
 * at the first thing that does not fit. The unpacking code acts on the result by renaming files
 * and removing the bundle, so a half-understood journal must never pass as read. Encoder and
 * decoder have to change together.
 */
#include "inbound/bundle_journal.h"

#include <cerrno>
#include <charconv>

#include "support/platform.h"

namespace ulvane::bundle {

namespace {

// Compared whole when decoding. If it changes, a journal left by a killed run counts as damaged,
// and the unpacker deletes it and unpacks that bundle afresh.
constexpr std::string_view kFirstLine = "ulvane bundle journal 1";
// 10,000 entries of two names of at most 255 characters each, and more.
constexpr size_t kMaxJournalSize = 8 * 1024 * 1024;
constexpr size_t kMaxName = 255;

// The words of one line, split at single spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  // The views point into the caller's text, which must outlive them. There is always at least one
  // word, so w[0] and w.back() are valid even for an empty line; "a  b" gives "a", "" and "b", and
  // the extra word fails the callers' count checks.
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return words;
    start = space + 1;
  }
}

template <typename Number>
bool number_of(std::string_view word, Number& out) {
  // 20 characters hold the largest uint64_t and the smallest int64_t with its sign.
  if (word.empty() || word.size() > 20) return false;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
  // A value too big for Number sets error, and trailing characters as in "12x" leave end short of
  // the word's end; both fail, though out may already be changed.
  return error == std::errc() && end == word.data() + word.size();
}

bool decode_entry(const std::vector<std::string_view>& w, JournalEntry& e) {
  using Kind = JournalEntry::Kind;
  if (w[0] == "packet" && w.size() == 3) {
    e.kind = Kind::kPacket;
  } else if (w[0] == "other" && w.size() == 4) {
    e.kind = Kind::kOther;
  } else if (w[0] == "skipped" && w.size() == 3) {
    e.kind = Kind::kSkipped;
  } else {
    return false;
  }
  // Entries count from 1, so 0 cannot be a real one.
  if (!number_of(w[1], e.number) || e.number == 0) return false;
  if (e.kind != Kind::kSkipped) {
    if (!is_plain_name(w[2])) return false;
    e.name = std::string(w[2]);
  }
  if (e.kind != Kind::kPacket) {
    // The last word is w[3] for "other" but w[2] for "skipped", which has no NAME.
    if (!is_plain_name(w.back())) return false;
    e.member = std::string(w.back());
  }
  return true;
}

}  // namespace

// With no space or newline a name cannot upset the line format, and with no slash it cannot lead
// out of the directory.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || name.front() == '.') return false;
  for (char c : name) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    if (!safe) return false;
  }
  return true;
}

// remove_finished_journals strips this dot and ".journal" to get the bundle's name back, so keep
// the two in step.
std::string journal_name(const std::string& bundle) { return "." + bundle + ".journal"; }

std::string member_temp_name(const std::string& bundle, uint32_t number) {
  return "." + bundle + "." + std::to_string(number) + ".tmp";
}

// Names are not checked here: one that is not plain would give text that decode_journal refuses.
std::string encode_journal(const Journal& journal) {
  std::string text(kFirstLine);
  text += "\nbundle " + std::to_string(journal.bundle.size) + " " + std::to_string(journal.bundle.modified) + " " +
          std::to_string(journal.bundle.inode) + "\n";
  for (const JournalEntry& e : journal.entries) {
    std::string number = std::to_string(e.number);
    switch (e.kind) {
      case JournalEntry::Kind::kPacket: text += "packet " + number + " " + e.name + "\n"; break;
      case JournalEntry::Kind::kOther: text += "other " + number + " " + e.name + " " + e.member + "\n"; break;
      case JournalEntry::Kind::kSkipped: text += "skipped " + number + " " + e.member + "\n"; break;
    }
  }
  text += "end " + std::to_string(journal.entries.size()) + "\n";
  return text;
}

bool decode_journal(std::string_view text, Journal& out) {
  Journal journal;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // every line ends in "\n"
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  // The least is three lines: first line, "bundle" and "end", with no entries.
  if (lines.size() < 3 || lines.front() != kFirstLine) return false;
  std::vector<std::string_view> head = words_of(lines[1]);
  if (head.size() != 4 || head[0] != "bundle" || !number_of(head[1], journal.bundle.size) ||
      !number_of(head[2], journal.bundle.modified) || !number_of(head[3], journal.bundle.inode)) {
    return false;
  }
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    JournalEntry e;
    if (!decode_entry(words_of(lines[i]), e)) return false;
    journal.entries.push_back(std::move(e));
  }
  std::vector<std::string_view> tail = words_of(lines.back());
  size_t count = 0;
  // Catches a cut that falls exactly between two lines: the last line is then no "end".
  if (tail.size() != 2 || tail[0] != "end" || !number_of(tail[1], count) || count != journal.entries.size()) {
    return false;
  }
  // Assigned only now, so a refused journal leaves out untouched.
  out = std::move(journal);
  return true;
}

JournalRead read_journal(const std::string& dir, const std::string& bundle, Journal& out) {
  std::string text;
  // Our own file, but a damaged disk may hand back anything.
  switch (platform::read_whole_file(dir + "/" + journal_name(bundle), kMaxJournalSize, text)) {
    case platform::ReadWhole::kMissing: return JournalRead::kNone;
    case platform::ReadWhole::kFailed: return JournalRead::kFailed;
    case platform::ReadWhole::kTooLarge: return JournalRead::kDamaged;
    case platform::ReadWhole::kRead: break;
  }
  // Damaged and failed must stay distinct: the unpacker deletes a damaged journal and goes on, but
  // stops at one it could not read.
  return decode_journal(text, out) ? JournalRead::kRead : JournalRead::kDamaged;
}

bool write_journal(const std::string& dir, const std::string& bundle, const Journal& journal, bool sync) {
  return platform::replace_file(dir + "/" + journal_name(bundle), encode_journal(journal), sync);
}

}  // namespace ulvane::bundle
