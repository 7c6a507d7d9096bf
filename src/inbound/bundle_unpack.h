// Unpacking received ARCmail bundles in the inbound directory before the
// packet scan.
//
// Nothing received is lost, and nothing that is not a packet is tossed:
// - every member is first written under a hidden name (".<bundle>.<n>.tmp")
//   and synced; only when the whole bundle has read cleanly do the members
//   take their names, and only then, with the directory synced, is the bundle
//   removed. A run killed midway leaves the bundle, so the next run unpacks it
//   again: at worst duplicates, never a loss.
// - a packet (at least 58 bytes, type 2 in the header's word at offset 18)
//   gets a fresh name "xxxxxxxx.pkt" (8 hex digits) that no file in the
//   directory has in any letter case, made with rename-without-replace.
// - any other file member is written beside as "<bundle>.<member>" (the
//   member's name sanitised), never named so that "*.pkt" matches it, and
//   reported; directories, links and devices are skipped and reported.
// - a bundle that cannot be read whole (damaged, a format libarchive does not
//   read, too many members, a member too large) is renamed aside to
//   "<bundle>.bad" (or .bad1, .bad2 ... never replacing anything) with
//   nothing unpacked, and the result says why; if even the rename fails it
//   stays where it is.
//
// Member names come from outside: they are never used as paths. Only the
// characters A-Z a-z 0-9 . _ - of the last component are kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ulvane::bundle {

struct UnpackOptions {
  uint64_t max_member_size = uint64_t{2} * 1024 * 1024 * 1024;  // a packet larger is not mail
  uint64_t max_total_size = uint64_t{8} * 1024 * 1024 * 1024;   // all members of one bundle
  uint32_t max_members = 10000;
  bool sync = true;  // fsync members and directory before the bundle goes
};

enum class UnpackStatus {
  kUnpacked,  // members written, bundle removed
  kEmpty,     // a bundle of 0 bytes (nothing to lose): removed
  kSetAside,  // not readable whole: renamed to set_aside, nothing written
  kKept,      // not readable whole, and renaming it aside failed (error): left in place
  kFailed,    // writing a member failed (path, error): nothing written, bundle left in place
};

enum class UnpackProblem {
  kNone,
  kUnknownFormat,   // no format libarchive reads
  kDamaged,         // libarchive's text tells more
  kTooManyMembers,
  kMemberTooLarge,
  kTooLargeInAll,
};

struct OtherMember {
  std::string member;   // the member's name, sanitised
  std::string written;  // the file name it was written under, or "" when skipped
};

struct UnpackResult {
  UnpackStatus status = UnpackStatus::kUnpacked;
  UnpackProblem problem = UnpackProblem::kNone;
  std::string text;       // why, in libarchive's words or ours
  std::string set_aside;  // the name the bundle was renamed to
  std::vector<std::string> packets;   // names of the packets written, in archive order
  std::vector<OtherMember> others;    // files written beside, and skipped entries
  std::string path;                   // what failed
  int error = 0;                      // errno, after kFailed and kKept
};

// Unpacks the bundle file name (a plain name) found in directory dir.
[[nodiscard]] UnpackResult unpack_bundle(const std::string& dir, const std::string& name,
                                         const UnpackOptions& options = {});

// The names of the ARCmail bundles in dir (in any letter case), sorted.
std::vector<std::string> find_bundles(const std::string& dir);

// A member name reduced to one safe file name: its last component after "/"
// or "\" (trailing ones dropped), with other characters than A-Z a-z 0-9 . _ - replaced by "_",
// leading dots dropped, at most 64 characters; "member" when nothing is left.
std::string sanitise_member_name(const std::string& name);

}  // namespace ulvane::bundle
