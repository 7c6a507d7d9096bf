#include "msgbase/dupe_key.h"

#include <cstring>

namespace ulvane {

namespace {

// Fixed for ever: every key in every dupe base was made with these. The
// ASCII texts "UlvDupeMSGID-key" and "UlvDupeText-key!".
constexpr uint64_t kMsgidK0 = 0x4d65707544766c55ull, kMsgidK1 = 0x79656b2d44494753ull;
constexpr uint64_t kContentK0 = 0x5465707544766c55ull, kContentK1 = 0x2179656b2d747865ull;

// "UlvDupeCopy-key!" and "UlvDupePacketId!".
constexpr uint64_t kCopyK0 = 0x4365707544766c55ull, kCopyK1 = 0x2179656b2d79706full;
constexpr uint64_t kPacketK0 = 0x5065707544766c55ull, kPacketK1 = 0x21644974656b6361ull;

constexpr char kAreaPrefix[] = "AREA:";
constexpr char kSeenByPrefix[] = "SEEN-BY:";
constexpr char kMsgidKludge[] = "\x01MSGID:";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view cut_at_nul(std::string_view s) { return s.substr(0, s.find('\0')); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Feeds s folded (and with runs of blanks as one space when squeeze), in
// chunks through a small buffer, and returns the number of bytes fed.
uint64_t feed_folded(SipHash& hash, std::string_view s, bool squeeze) {
  char chunk[64];
  size_t used = 0;
  uint64_t total = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (squeeze && is_blank(c)) {
      if (is_blank(s[i - 1])) continue;  // i > 0: s is trimmed
      c = ' ';
    }
    chunk[used++] = fold(c);
    if (used == sizeof chunk) {
      hash.update(chunk, used);
      total += used;
      used = 0;
    }
  }
  hash.update(chunk, used);
  return total + used;
}

// The folded tag, behind its length so that no tag runs into what follows.
void feed_tag(SipHash& hash, std::string_view tag) {
  tag = trim(cut_at_nul(tag));
  hash.update_u64(tag.size());
  feed_folded(hash, tag, false);
}

}  // namespace

std::optional<DupeKey> dupe_key_from_msgid(std::string_view tag, std::string_view msgid) {
  size_t end = msgid.find_first_of(std::string_view("\r\n\0", 3));
  msgid = trim(msgid.substr(0, end));
  if (msgid.empty()) return std::nullopt;
  SipHash hash(kMsgidK0, kMsgidK1, true);
  feed_tag(hash, tag);
  feed_folded(hash, msgid, true);
  return hash.finish128();
}

DupeKey copy_key(const DupeKey& message_key, CopyKind kind) {
  SipHash hash(kCopyK0, kCopyK1, true);
  hash.update_u64(static_cast<uint64_t>(kind));
  hash.update_u64(message_key.lo);
  hash.update_u64(message_key.hi);
  return hash.finish128();
}

DupeKey packet_identity(uint64_t device, uint64_t inode, uint64_t size, std::string_view first_bytes) {
  SipHash hash(kPacketK0, kPacketK1, true);
  hash.update_u64(device);
  hash.update_u64(inode);
  hash.update_u64(size);
  hash.update(first_bytes);
  return hash.finish128();
}

std::optional<std::string_view> find_msgid(std::string_view text) {
  text = cut_at_nul(text);
  const std::string_view kludge(kMsgidKludge);
  for (size_t at = text.find(kludge); at != std::string_view::npos; at = text.find(kludge, at + 1)) {
    if (at != 0 && text[at - 1] != '\r' && text[at - 1] != '\n') continue;
    std::string_view value = text.substr(at + kludge.size());
    return value.substr(0, value.find_first_of("\r\n"));
  }
  return std::nullopt;
}

ContentKeyBuilder::ContentKeyBuilder(std::string_view tag, std::string_view from, std::string_view to,
                                     std::string_view subject, std::string_view date)
    : hash_(kContentK0, kContentK1, true) {
  feed_tag(hash_, tag);
  for (std::string_view field : {from, to, subject, date}) {
    field = cut_at_nul(field);
    hash_.update_u64(field.size());
    hash_.update(field);
  }
}

void ContentKeyBuilder::add_text(std::string_view piece) {
  const char* p = piece.data();
  const char* end = p + piece.size();
  while (p < end && !ended_) {
    char c = *p;
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        ++p;
        continue;
      }
    }
    if (c == '\0') {
      ended_ = true;
    } else if (c == '\r' || c == '\n') {
      end_line();
      after_cr_ = c == '\r';
      ++p;
    } else if (line_ == Line::kUndecided) {
      prefix_[prefix_size_++] = c;
      ++p;
      decide();
    } else {
      // The rest of the line up to its end, in one go.
      const char* stop = p;
      while (stop < end && *stop != '\r' && *stop != '\n' && *stop != '\0') ++stop;
      if (line_ == Line::kKeep) hash_.update(p, static_cast<size_t>(stop - p));
      p = stop;
    }
  }
}

// Called with each byte of a line's start until the line is known to be left
// out or kept; a kept line's held bytes go into the hash then.
void ContentKeyBuilder::decide() {
  std::string_view held(prefix_, prefix_size_);
  if (held[0] == '\x01') {
    line_ = Line::kSkip;
    return;
  }
  for (std::string_view prefix : {std::string_view(kAreaPrefix), std::string_view(kSeenByPrefix)}) {
    if (prefix == kAreaPrefix && !first_line_) continue;
    if (prefix.starts_with(held)) {
      if (held.size() == prefix.size()) line_ = Line::kSkip;
      return;  // still undecided while the line may become the prefix
    }
  }
  line_ = Line::kKeep;
  keep_pending_blank_lines();
  hash_.update(prefix_, prefix_size_);
}

void ContentKeyBuilder::end_line() {
  if (line_ == Line::kUndecided) {
    if (prefix_size_ == 0) {
      ++blank_lines_;
    } else {
      // Shorter than the prefix it began like ("SEEN-B"): an ordinary line.
      keep_pending_blank_lines();
      hash_.update(prefix_, prefix_size_);
      hash_.update("\r", 1);
    }
  } else if (line_ == Line::kKeep) {
    hash_.update("\r", 1);
  }
  line_ = Line::kUndecided;
  prefix_size_ = 0;
  first_line_ = false;
}

void ContentKeyBuilder::keep_pending_blank_lines() {
  for (; blank_lines_ != 0; --blank_lines_) hash_.update("\r", 1);
}

DupeKey ContentKeyBuilder::finish() {
  if (line_ != Line::kUndecided || prefix_size_ != 0) end_line();
  return hash_.finish128();
}

}  // namespace ulvane
