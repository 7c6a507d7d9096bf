#include "inbound/bundle_unpack.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include "inbound/bundle_journal.h"
#include "outbound/arcmail.h"
#include "packet/packet_format.h"
#include "support/archive_file.h"

namespace ulvane::bundle {

namespace {

constexpr size_t kCopyBlock = 64 * 1024;
constexpr size_t kMaxMemberName = 64;
constexpr size_t kPacketTypeOffset = 18;
constexpr int kMaxSetAsideTries = 1000;
constexpr int kMaxBesideTries = 1000;
constexpr uint32_t kMaxPacketNameTries = 100000;
constexpr uint64_t kReserveFloor = 64 * kMiB;

using Kind = JournalEntry::Kind;

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_packet_header(const unsigned char* head, uint64_t size) {
  return size >= kPacketHeaderSize && head[kPacketTypeOffset] == 2 && head[kPacketTypeOffset + 1] == 0;
}

class Unpacking {
 public:
  Unpacking(const std::string& dir, const std::string& name, const UnpackOptions& options,
            UnpackResult& result)
      : dir_(dir.empty() ? std::string(".") : dir),
        name_(name),
        path_(dir_ + "/" + name),
        options_(options),
        result_(result) {}

  void run();

 private:
  enum class Read { kDone, kProblem, kStop };  // kStop: status set, the bundle stays
  Read read_members(int fd);
  Read write_member(ArchiveReader& reader, JournalEntry& entry);
  bool space_of(platform::FileSystemSpace& space) const;
  void start_room();
  bool room_for(uint64_t bytes);
  bool journal_is_live(const Journal& journal) const;
  void name_members();
  std::string fresh_packet_name();
  std::string fresh_beside_name(const std::string& member);
  bool place_members();
  bool commit();
  void finish();
  void take_back();
  void remove_temps();
  void report_members();
  void set_aside();
  std::string temp_of(const JournalEntry& e) const { return dir_ + "/" + member_temp_name(name_, e.number); }
  std::string path_of(const std::string& name) const { return dir_ + "/" + name; }
  Read member_too_large() {
    problem(UnpackProblem::kMemberTooLarge,
            "a member is larger than " + std::to_string(options_.max_member_size) + " bytes");
    return Read::kProblem;
  }
  Read too_large_in_all() {
    problem(UnpackProblem::kTooLargeInAll, "the members hold more than " + std::to_string(bundle_limit_) + " bytes");
    return Read::kProblem;
  }
  Read other_too_large() {
    problem(UnpackProblem::kOtherTooLarge,
            "a member that is no packet is larger than " + std::to_string(options_.max_other_size) + " bytes");
    return Read::kProblem;
  }
  void problem(UnpackProblem p, std::string text) {
    result_.problem = p;
    result_.text = std::move(text);
  }
  void failed(const std::string& path, int error) {
    result_.status = UnpackStatus::kFailed;
    result_.path = path;
    result_.error = error ? error : EIO;
  }

  std::string dir_;
  std::string name_;
  std::string path_;
  const UnpackOptions& options_;
  UnpackResult& result_;
  Journal journal_;               // the members, as far as read, then as named
  std::vector<bool> placed_;      // per entry: stands under its name
  std::set<std::string> taken_;   // lowered names in the directory
  uint32_t next_number_ = 0;      // of the next fresh packet name
  bool numbered_ = false;
  uint64_t total_ = 0;            // bytes of the bundle written so far
  uint64_t bundle_limit_ = 0;     // max_total_size, or less on a small file system
  uint64_t room_left_ = 0;        // bytes that may be written before the room is looked at again
  uint32_t others_ = 0;
  std::unique_ptr<unsigned char[]> block_ = std::make_unique<unsigned char[]>(kCopyBlock);
};

// ---- phase 1: every member whole under its hidden name ----

// The room on the file system, where it can be told: some file systems
// (network and FUSE ones) give no sizes at all.
bool Unpacking::space_of(platform::FileSystemSpace& space) const {
  return options_.space && options_.space(dir_, space) && space.size > 0;
}

// The bounds of this bundle, from what the file system holds.
void Unpacking::start_room() {
  bundle_limit_ = options_.max_total_size;
  platform::FileSystemSpace space;
  if (space_of(space)) {
    uint64_t reserve = reserved_bytes(space);
    uint64_t usable = space.size > reserve ? space.size - reserve : 0;
    bundle_limit_ = std::min(bundle_limit_, usable / 2);
  }
}

// True when bytes more fit above the reserve (and a file more above the files
// kept); else the bundle waits for room (status set). Where the room cannot
// be told, the writes themselves tell.
bool Unpacking::room_for(uint64_t bytes) {
  platform::FileSystemSpace space;
  if (!space_of(space)) {
    room_left_ = std::numeric_limits<uint64_t>::max();
    return true;
  }
  uint64_t reserve = reserved_bytes(space);
  room_left_ = space.free > reserve ? space.free - reserve : 0;
  bool files = space.files == 0 || space.free_files > reserved_files(space);
  if (files && room_left_ >= bytes) return true;
  result_.status = UnpackStatus::kNoRoom;
  result_.room = space;
  result_.reserve = reserve;
  return false;
}

Unpacking::Read Unpacking::write_member(ArchiveReader& reader, JournalEntry& entry) {
  std::string temp = temp_of(entry);
  platform::unlink_file(temp.c_str());  // a killed run's leftover
  int fd = platform::open_file(temp.c_str(), platform::FileOpen::kCreateNew);
  if (fd < 0) {
    failed(temp, errno);
    return Read::kStop;
  }
  unsigned char head[kPacketHeaderSize];
  uint64_t size = 0;
  Read outcome = Read::kDone;
  for (;;) {
    int64_t n = reader.read_data(block_.get(), kCopyBlock);
    if (n == 0) break;
    if (n < 0) {
      if (reader.read_error()) {
        failed(path_, reader.read_error());
        outcome = Read::kStop;
      } else {
        problem(UnpackProblem::kDamaged, reader.text());
        outcome = Read::kProblem;
      }
      break;
    }
    uint64_t got = static_cast<uint64_t>(n);
    for (uint64_t i = 0; i < got && size + i < kPacketHeaderSize; ++i) head[size + i] = block_[i];
    // The sizes a header states are outside input: count what really comes.
    // The bundle's own bounds first: past them it is bad whatever the room.
    if (size + got > options_.max_member_size) {
      outcome = member_too_large();
    } else if (total_ + got > bundle_limit_) {
      outcome = too_large_in_all();
    } else if (size + got > options_.max_other_size && size + got >= kPacketHeaderSize &&
               !is_packet_header(head, kPacketHeaderSize)) {
      outcome = other_too_large();
    } else if (total_ + got > options_.run_allowance) {
      result_.status = UnpackStatus::kRunFull;
      outcome = Read::kStop;
    } else if (got > room_left_ && !room_for(got)) {
      outcome = Read::kStop;
    } else if (!platform::write_at(fd, size, block_.get(), static_cast<size_t>(got))) {
      failed(temp, errno);
      outcome = Read::kStop;
    }
    if (outcome != Read::kDone) break;
    room_left_ -= got;
    size += got;
    total_ += got;
  }
  if (outcome == Read::kDone && options_.sync && !platform::sync_file(fd)) {
    failed(temp, errno);
    outcome = Read::kStop;
  }
  platform::close_file(fd);
  entry.kind = is_packet_header(head, size) ? Kind::kPacket : Kind::kOther;
  // One shorter than a packet header was not looked at above.
  if (outcome == Read::kDone && entry.kind == Kind::kOther && size > options_.max_other_size) {
    outcome = other_too_large();
  }
  return outcome;
}

Unpacking::Read Unpacking::read_members(int fd) {
  ArchiveReader reader;
  if (!reader.open(fd)) {
    if (reader.read_error()) {
      failed(path_, reader.read_error());
      return Read::kStop;
    }
    problem(reader.unknown_format() ? UnpackProblem::kUnknownFormat : UnpackProblem::kDamaged,
            reader.text());
    return Read::kProblem;
  }
  start_room();
  for (uint32_t count = 1;; ++count) {
    ArchiveReader::Next next = reader.next();
    if (next == ArchiveReader::Next::kEnd) return Read::kDone;
    if (next != ArchiveReader::Next::kMember) {
      if (reader.read_error()) {
        failed(path_, reader.read_error());
        return Read::kStop;
      }
      problem(next == ArchiveReader::Next::kUnknownFormat ? UnpackProblem::kUnknownFormat
                                                          : UnpackProblem::kDamaged,
              reader.text());
      return Read::kProblem;
    }
    if (count > options_.max_members) {
      problem(UnpackProblem::kTooManyMembers,
              "more than " + std::to_string(options_.max_members) + " members");
      return Read::kProblem;
    }
    JournalEntry entry;
    entry.number = count;
    entry.member = sanitise_member_name(reader.member_name());
    if (!reader.member_is_file()) {
      entry.kind = Kind::kSkipped;
      journal_.entries.push_back(std::move(entry));
      continue;
    }
    int64_t stated = reader.member_size();
    uint64_t needed = stated > 0 ? static_cast<uint64_t>(stated) : 0;
    // A size the archive states is outside input: it may set the bundle aside
    // or make it wait before anything is written, but what is written is
    // counted again as it comes.
    if (needed > options_.max_member_size) return member_too_large();
    if (needed > bundle_limit_ - total_) return too_large_in_all();
    if (!room_for(needed)) return Read::kStop;
    Read outcome = write_member(reader, entry);
    journal_.entries.push_back(std::move(entry));  // so that its hidden file is removed too
    if (outcome != Read::kDone) return outcome;
    if (journal_.entries.back().kind == Kind::kOther && ++others_ > options_.max_others) {
      problem(UnpackProblem::kTooManyOthers,
              "more than " + std::to_string(options_.max_others) + " members that are no packets");
      return Read::kProblem;
    }
  }
}

// ---- phase 2: names chosen and written down, members renamed ----

// 8 hex digits counting up from the clock, so that the packets of one bundle
// are tossed in the order it holds them and those of later bundles after.
std::string Unpacking::fresh_packet_name() {
  if (!numbered_) {
    next_number_ = static_cast<uint32_t>(platform::now());
    numbered_ = true;
  }
  for (uint32_t i = 0; i < kMaxPacketNameTries; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.pkt", next_number_++);
    if (taken_.insert(name).second) return name;
  }
  return std::string();
}

std::string Unpacking::fresh_beside_name(const std::string& member) {
  std::string base = name_ + "." + member;
  // Never a name that the packet pattern matches, in any letter case.
  if (ends_with(lowered(base), ".pkt")) base += "_";
  for (int i = 0; i < kMaxBesideTries; ++i) {
    std::string name = i == 0 ? base : base + "." + std::to_string(i);
    if (taken_.insert(lowered(name)).second) return name;
  }
  return std::string();
}

void Unpacking::name_members() {
  for (const std::string& name : platform::list_regular_files(dir_)) taken_.insert(lowered(name));
  for (JournalEntry& e : journal_.entries) {
    if (e.kind == Kind::kPacket) e.name = fresh_packet_name();
    if (e.kind == Kind::kOther) e.name = fresh_beside_name(e.member);
  }
}

// Each member that does not stand yet takes its name. A name that someone
// took since it was chosen is given up for a fresh one, written down in the
// journal before the member takes it, so that the journal always tells where
// every member is.
bool Unpacking::place_members() {
  for (size_t i = 0; i < journal_.entries.size(); ++i) {
    JournalEntry& e = journal_.entries[i];
    if (e.kind == Kind::kSkipped || placed_[i]) continue;
    std::string temp = temp_of(e);
    while (platform::rename_no_replace(temp.c_str(), path_of(e.name).c_str()) != 0) {
      if (errno != EEXIST) {
        failed(temp, errno);
        return false;
      }
      taken_.insert(lowered(e.name));
      e.name = e.kind == Kind::kPacket ? fresh_packet_name() : fresh_beside_name(e.member);
      if (e.name.empty()) {
        failed(temp, EEXIST);
        return false;
      }
      if (!write_journal(dir_, name_, journal_, options_.sync)) {
        failed(path_of(journal_name(name_)), errno);
        return false;
      }
    }
    placed_[i] = true;
  }
  return true;
}

// Every member is in place and stable: only now may the bundle go. The
// journal goes last, once the bundle's going is stable too, so that a bundle
// a crash brought back is finished rather than unpacked again.
bool Unpacking::commit() {
  if (options_.sync && !platform::sync_directory(dir_)) {
    failed(dir_, errno);
    return false;
  }
  if (!platform::unlink_file(path_.c_str())) {
    failed(path_, errno);
    return false;
  }
  if (!options_.sync || platform::sync_directory(dir_)) {
    platform::unlink_file(path_of(journal_name(name_)).c_str());
  }
  return true;
}

// After a failure once the journal stands: every member goes back under its
// hidden name, then the journal goes, then the hidden files, so that a kill
// at any point leaves either a journal that tells the truth or nothing of the
// bundle under a name.
void Unpacking::take_back() {
  for (size_t i = 0; i < journal_.entries.size(); ++i) {
    const JournalEntry& e = journal_.entries[i];
    if (!placed_[i]) continue;
    if (platform::rename_no_replace(path_of(e.name).c_str(), temp_of(e).c_str()) != 0) {
      result_.left_behind = true;
      result_.path = path_of(e.name);
      result_.error = errno ? errno : EIO;
      return;  // the journal stays: the next run finishes it
    }
    placed_[i] = false;
  }
  platform::unlink_file(path_of(journal_name(name_)).c_str());
  remove_temps();
}

void Unpacking::remove_temps() {
  for (const JournalEntry& e : journal_.entries) {
    if (e.kind != Kind::kSkipped) platform::unlink_file(temp_of(e).c_str());
  }
}

void Unpacking::report_members() {
  for (const JournalEntry& e : journal_.entries) {
    if (e.kind == Kind::kSkipped) result_.others.push_back(OtherMember{e.member, std::string()});
  }
  for (const JournalEntry& e : journal_.entries) {
    if (e.kind == Kind::kPacket) result_.packets.push_back(e.name);
    if (e.kind == Kind::kOther) result_.others.push_back(OtherMember{e.member, e.name});
  }
  result_.status = UnpackStatus::kUnpacked;
}

// A journal that a killed run left for this very bundle, every member of it
// still under its hidden name or already under its own. Any other journal
// belongs to an earlier bundle of the same name whose unpacking ended.
bool Unpacking::journal_is_live(const Journal& journal) const {
  for (const JournalEntry& e : journal.entries) {
    if (e.kind == Kind::kSkipped) continue;
    if (!platform::is_regular_file(temp_of(e).c_str()) && !platform::is_regular_file(path_of(e.name).c_str())) {
      return false;
    }
  }
  return true;
}

// The renames a killed run began, finished: nothing is read or written again.
void Unpacking::finish() {
  placed_.assign(journal_.entries.size(), false);
  for (size_t i = 0; i < journal_.entries.size(); ++i) {
    const JournalEntry& e = journal_.entries[i];
    placed_[i] = e.kind != Kind::kSkipped && !platform::is_regular_file(temp_of(e).c_str());
  }
  for (const std::string& name : platform::list_regular_files(dir_)) taken_.insert(lowered(name));
  if (!place_members() || !commit()) {
    take_back();
    return;
  }
  report_members();
  result_.resumed = true;
}

void Unpacking::set_aside() {
  for (int i = 0; i < kMaxSetAsideTries; ++i) {
    std::string target = path_ + ".bad" + (i == 0 ? std::string() : std::to_string(i));
    if (platform::rename_no_replace(path_.c_str(), target.c_str()) == 0) {
      result_.status = UnpackStatus::kSetAside;
      result_.set_aside = target;
      return;
    }
    if (errno != EEXIST) break;
  }
  result_.status = UnpackStatus::kKept;
  result_.path = path_;
  result_.error = errno;
}

void Unpacking::run() {
  platform::UniqueFd fd(platform::open_file(path_.c_str(), platform::FileOpen::kReadOnly));
  platform::FileStatus status;
  if (!fd.valid() || !platform::file_status(fd.get(), status)) {
    failed(path_, errno);
    return;
  }
  const BundleIdentity identity{status.size, static_cast<int64_t>(status.modified), status.inode};
  switch (read_journal(dir_, name_, journal_)) {
    case JournalRead::kRead:
      if (journal_.bundle == identity && journal_is_live(journal_)) {
        fd.reset();
        finish();
        return;
      }
      [[fallthrough]];
    case JournalRead::kDamaged:
      // An earlier bundle's: its members stand (or were tossed) long since.
      platform::unlink_file(path_of(journal_name(name_)).c_str());
      break;
    case JournalRead::kFailed:
      // Members of this bundle may stand: tossing now could meet them twice.
      failed(path_of(journal_name(name_)), errno);
      result_.left_behind = true;
      return;
    case JournalRead::kNone: break;
  }
  journal_ = Journal{identity, {}};
  if (status.size == 0) {
    // Nothing in it to lose (a sender's emptied bundle listed once more).
    fd.reset();
    if (platform::unlink_file(path_.c_str())) {
      result_.status = UnpackStatus::kEmpty;
    } else {
      failed(path_, errno);
    }
    return;
  }
  Read outcome = read_members(fd.get());
  fd.reset();
  if (outcome != Read::kDone) {
    remove_temps();
    if (outcome == Read::kProblem) set_aside();
    return;
  }
  name_members();
  placed_.assign(journal_.entries.size(), false);
  for (const JournalEntry& e : journal_.entries) {
    if (e.kind != Kind::kSkipped && e.name.empty()) {
      failed(temp_of(e), EEXIST);  // every name of the day taken
      remove_temps();
      return;
    }
  }
  if (!write_journal(dir_, name_, journal_, options_.sync)) {
    failed(path_of(journal_name(name_)), errno);
    take_back();
    return;
  }
  if (!place_members() || !commit()) {
    take_back();
    return;
  }
  report_members();
  result_.written = total_;
}

}  // namespace

uint64_t reserved_bytes(const platform::FileSystemSpace& space) {
  return std::max(space.size / 50, std::min(kReserveFloor, space.size / 8));
}

uint64_t reserved_files(const platform::FileSystemSpace& space) { return space.files / 50; }

std::string sanitise_member_name(const std::string& name) {
  std::string_view last(name);
  while (!last.empty() && (last.back() == '/' || last.back() == '\\')) last.remove_suffix(1);
  size_t start = last.find_last_of("/\\");
  if (start != std::string_view::npos) last.remove_prefix(start + 1);
  while (!last.empty() && last.front() == '.') last.remove_prefix(1);
  std::string out;
  for (char c : last) {
    if (out.size() == kMaxMemberName) break;
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    out += safe ? c : '_';
  }
  return out.empty() ? std::string("member") : out;
}

UnpackResult unpack_bundle(const std::string& dir, const std::string& name, const UnpackOptions& options) {
  UnpackResult result;
  // The journal holds the names made from it.
  if (!is_plain_name(name)) {
    result.status = UnpackStatus::kFailed;
    result.path = name;
    result.error = EINVAL;
    return result;
  }
  Unpacking(dir, name, options, result).run();
  return result;
}

void remove_finished_journals(const std::string& dir) {
  const std::string d = dir.empty() ? std::string(".") : dir;
  const std::vector<std::string> visible = platform::list_regular_files(d);
  for (const std::string& hidden : platform::list_hidden_files(d)) {
    const std::string_view tail = ".journal";
    if (!ends_with(hidden, tail)) continue;
    std::string bundle = hidden.substr(1, hidden.size() - 1 - tail.size());
    if (!arcmail::is_arcmail_name(bundle) || std::binary_search(visible.begin(), visible.end(), bundle)) continue;
    platform::unlink_file((d + "/" + hidden).c_str());
  }
}

std::vector<std::string> find_bundles(const std::string& dir) {
  std::vector<std::string> bundles;
  for (std::string& name : platform::list_regular_files(dir)) {
    if (arcmail::is_arcmail_name(name)) bundles.push_back(std::move(name));
  }
  return bundles;
}

}  // namespace ulvane::bundle
