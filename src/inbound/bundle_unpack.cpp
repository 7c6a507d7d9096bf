#include "inbound/bundle_unpack.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>

#include "packet/packet_format.h"
#include "outbound/arcmail.h"
#include "support/archive_file.h"
#include "support/platform.h"

namespace ulvane::bundle {

namespace {

constexpr size_t kCopyBlock = 64 * 1024;
constexpr size_t kMaxMemberName = 64;
constexpr size_t kPacketTypeOffset = 18;
constexpr int kMaxSetAsideTries = 1000;
constexpr int kMaxBesideTries = 1000;
constexpr uint32_t kMaxPacketNameTries = 100000;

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

struct Staged {
  std::string temp;    // full path of the hidden file
  std::string member;  // sanitised member name
  bool packet = false;
  std::string placed;  // full path once it took its name
};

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
  enum class Read { kDone, kProblem, kFailed };
  Read read_members(int fd);
  Read write_member(ArchiveReader& reader, Staged& staged, uint64_t& total);
  bool place_members();
  std::string take_packet_name(const std::string& temp);
  std::string take_beside_name(const std::string& temp, const std::string& member);
  void undo();
  void set_aside();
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
  std::vector<Staged> staged_;
  std::set<std::string> taken_;  // lowered names in the directory
  std::unique_ptr<unsigned char[]> block_ = std::make_unique<unsigned char[]>(kCopyBlock);
};

Unpacking::Read Unpacking::write_member(ArchiveReader& reader, Staged& staged, uint64_t& total) {
  platform::unlink_file(staged.temp.c_str());  // a killed run's leftover
  int fd = platform::open_file(staged.temp.c_str(), platform::FileOpen::kCreateNew);
  if (fd < 0) {
    failed(staged.temp, errno);
    return Read::kFailed;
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
        outcome = Read::kFailed;
      } else {
        problem(UnpackProblem::kDamaged, reader.text());
        outcome = Read::kProblem;
      }
      break;
    }
    uint64_t got = static_cast<uint64_t>(n);
    // The sizes a header states are outside input: count what really comes.
    if (size + got > options_.max_member_size) {
      problem(UnpackProblem::kMemberTooLarge, "a member is larger than " +
                                                  std::to_string(options_.max_member_size) + " bytes");
      outcome = Read::kProblem;
      break;
    }
    if (total + got > options_.max_total_size) {
      problem(UnpackProblem::kTooLargeInAll, "the members hold more than " +
                                                 std::to_string(options_.max_total_size) + " bytes");
      outcome = Read::kProblem;
      break;
    }
    for (uint64_t i = 0; i < got && size + i < kPacketHeaderSize; ++i) head[size + i] = block_[i];
    if (!platform::write_at(fd, size, block_.get(), static_cast<size_t>(got))) {
      failed(staged.temp, errno);
      outcome = Read::kFailed;
      break;
    }
    size += got;
    total += got;
  }
  if (outcome == Read::kDone && options_.sync && !platform::sync_file(fd)) {
    failed(staged.temp, errno);
    outcome = Read::kFailed;
  }
  platform::close_file(fd);
  staged.packet = size >= kPacketHeaderSize && head[kPacketTypeOffset] == 2 &&
                  head[kPacketTypeOffset + 1] == 0;
  return outcome;
}

Unpacking::Read Unpacking::read_members(int fd) {
  ArchiveReader reader;
  if (!reader.open(fd)) {
    if (reader.read_error()) {
      failed(path_, reader.read_error());
      return Read::kFailed;
    }
    problem(reader.unknown_format() ? UnpackProblem::kUnknownFormat : UnpackProblem::kDamaged,
            reader.text());
    return Read::kProblem;
  }
  uint64_t total = 0;
  uint32_t count = 0;
  for (;;) {
    ArchiveReader::Next next = reader.next();
    if (next == ArchiveReader::Next::kEnd) return Read::kDone;
    if (next != ArchiveReader::Next::kMember) {
      if (reader.read_error()) {
        failed(path_, reader.read_error());
        return Read::kFailed;
      }
      problem(next == ArchiveReader::Next::kUnknownFormat ? UnpackProblem::kUnknownFormat
                                                          : UnpackProblem::kDamaged,
              reader.text());
      return Read::kProblem;
    }
    if (++count > options_.max_members) {
      problem(UnpackProblem::kTooManyMembers,
              "more than " + std::to_string(options_.max_members) + " members");
      return Read::kProblem;
    }
    std::string member = sanitise_member_name(reader.member_name());
    if (!reader.member_is_file()) {
      result_.others.push_back(OtherMember{member, std::string()});
      continue;
    }
    int64_t stated = reader.member_size();
    if (stated > 0 && static_cast<uint64_t>(stated) > options_.max_member_size) {
      problem(UnpackProblem::kMemberTooLarge, "a member is larger than " +
                                                  std::to_string(options_.max_member_size) + " bytes");
      return Read::kProblem;
    }
    Staged staged;
    staged.temp = dir_ + "/." + name_ + "." + std::to_string(count) + ".tmp";
    staged.member = member;
    Read outcome = write_member(reader, staged, total);
    staged_.push_back(std::move(staged));  // so that undo removes it too
    if (outcome != Read::kDone) return outcome;
  }
}

// 8 hex digits counting up from the clock, so that the packets of one bundle
// are tossed in the order it holds them and those of later bundles after.
std::string Unpacking::take_packet_name(const std::string& temp) {
  uint32_t number = static_cast<uint32_t>(platform::now());
  for (uint32_t i = 0; i < kMaxPacketNameTries; ++i, ++number) {
    char name[16];
    std::snprintf(name, sizeof name, "%08x.pkt", number);
    if (taken_.count(name)) continue;
    std::string target = dir_ + "/" + name;
    if (platform::rename_no_replace(temp.c_str(), target.c_str()) == 0) {
      taken_.insert(name);
      return target;
    }
    if (errno != EEXIST) return std::string();
    taken_.insert(name);
  }
  errno = EEXIST;
  return std::string();
}

std::string Unpacking::take_beside_name(const std::string& temp, const std::string& member) {
  std::string base = name_ + "." + member;
  // Never a name that the packet pattern matches, in any letter case.
  if (ends_with(lowered(base), ".pkt")) base += "_";
  for (int i = 0; i < kMaxBesideTries; ++i) {
    std::string name = i == 0 ? base : base + "." + std::to_string(i);
    if (taken_.count(lowered(name))) continue;
    std::string target = dir_ + "/" + name;
    if (platform::rename_no_replace(temp.c_str(), target.c_str()) == 0) {
      taken_.insert(lowered(name));
      return target;
    }
    if (errno != EEXIST) return std::string();
    taken_.insert(lowered(name));
  }
  errno = EEXIST;
  return std::string();
}

bool Unpacking::place_members() {
  for (const std::string& name : platform::list_regular_files(dir_)) taken_.insert(lowered(name));
  for (Staged& s : staged_) {
    s.placed = s.packet ? take_packet_name(s.temp) : take_beside_name(s.temp, s.member);
    if (s.placed.empty()) {
      failed(s.temp, errno);
      return false;
    }
  }
  return true;
}

// Nothing of a bundle that is not removed stays visible: it is unpacked again
// on the next run.
void Unpacking::undo() {
  for (const Staged& s : staged_) {
    platform::unlink_file(s.placed.empty() ? s.temp.c_str() : s.placed.c_str());
  }
  staged_.clear();
  std::vector<OtherMember> skipped;
  for (OtherMember& o : result_.others) {
    if (o.written.empty()) skipped.push_back(std::move(o));
  }
  result_.others = std::move(skipped);
  result_.packets.clear();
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
  platform::FileError why = platform::FileError::kNone;
  int fd = platform::open_file(path_.c_str(), platform::FileOpen::kReadOnly, &why);
  if (fd < 0) {
    failed(path_, errno);
    return;
  }
  int64_t size = platform::file_size(fd);
  if (size < 0) {
    failed(path_, errno);
    platform::close_file(fd);
    return;
  }
  if (size == 0) {
    // Nothing in it to lose (a sender's emptied bundle listed once more).
    platform::close_file(fd);
    if (platform::unlink_file(path_.c_str())) {
      result_.status = UnpackStatus::kEmpty;
    } else {
      failed(path_, errno);
    }
    return;
  }
  Read outcome = read_members(fd);
  platform::close_file(fd);
  if (outcome != Read::kDone) {
    undo();
    if (outcome == Read::kProblem) set_aside();
    return;
  }
  if (!place_members() || (options_.sync && !platform::sync_directory(dir_))) {
    if (result_.status != UnpackStatus::kFailed) failed(dir_, errno);
    undo();
    return;
  }
  // Every member is in place and stable: only now may the bundle go.
  if (!platform::unlink_file(path_.c_str())) {
    failed(path_, errno);
    undo();
    return;
  }
  for (const Staged& s : staged_) {
    std::string name = s.placed.substr(dir_.size() + 1);
    if (s.packet) {
      result_.packets.push_back(name);
    } else {
      result_.others.push_back(OtherMember{s.member, name});
    }
  }
  result_.status = UnpackStatus::kUnpacked;
}

bool is_plain_name(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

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
  if (!is_plain_name(name)) {
    result.status = UnpackStatus::kFailed;
    result.path = name;
    result.error = EINVAL;
    return result;
  }
  Unpacking(dir, name, options, result).run();
  return result;
}

std::vector<std::string> find_bundles(const std::string& dir) {
  std::vector<std::string> bundles;
  for (std::string& name : platform::list_regular_files(dir)) {
    if (arcmail::is_arcmail_name(name)) bundles.push_back(std::move(name));
  }
  return bundles;
}

}  // namespace ulvane::bundle
