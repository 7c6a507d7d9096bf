// Unpacking received ARCmail bundles in the inbound directory before the
// packet scan.
//
// Nothing received is lost, nothing is tossed twice, and nothing that is not a
// packet is tossed:
// - every member is first written under a hidden name (".<bundle>.<n>.tmp")
//   and synced. Only when the whole bundle has read cleanly are the members'
//   names chosen and written down in the bundle's journal (bundle_journal.h);
//   then the members take their names, and only with all of them in place and
//   the directory synced is the bundle removed, its journal last. A run
//   killed before the journal stands leaves the bundle to be unpacked anew
//   (nothing of it stood under a name); a run killed after leaves the
//   journal, and the next run only finishes the renames: no member is
//   written or tossed a second time.
// - a packet (at least 58 bytes, type 2 in the header's word at offset 18)
//   gets a fresh name "xxxxxxxx.pkt" (8 hex digits) that no file in the
//   directory has in any letter case, made with rename-without-replace.
// - any other file member is written beside as "<bundle>.<member>" (the
//   member's name sanitised), never named so that "*.pkt" matches it, and
//   reported; directories, links and devices are skipped and reported.
// - a bundle that cannot be read whole (damaged, a format libarchive does not
//   read) or lies beyond the bounds of UnpackOptions is renamed aside to
//   "<bundle>.bad" (or .bad1, .bad2 ... never replacing anything) with
//   nothing unpacked, and the result says why; if even the rename fails it
//   stays where it is.
// - before each member, and whenever a member outgrows the room that was
//   free, the file system must keep its reserve (reserved_bytes); when it
//   cannot, the bundle stays whole for a later run: a full disk is not the
//   bundle's fault. So does a bundle that would take this run past its
//   allowance.
// - whenever a bundle stays, nothing of it stands under a name the packet
//   scan takes (left_behind says when that could not be done), so the packets
//   beside it can be tossed at once without ever meeting its members twice.
//
// Member names come from outside: they are never used as paths. Only the
// characters A-Z a-z 0-9 . _ - of the last component are kept.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/platform.h"

namespace ulvane::bundle {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;

// What a file system keeps free of bundles: 2% of it, but at least 64 MiB or
// an eighth of it, whichever is less (room for the bases and packets that the
// toss writes next, on a small file system too); and 2% of its files.
uint64_t reserved_bytes(const platform::FileSystemSpace& space);
uint64_t reserved_files(const platform::FileSystemSpace& space);

// Tells the room on the file system of a directory (tests give a fake).
using SpaceProbe = bool (*)(const std::string& dir, platform::FileSystemSpace& out);

struct UnpackOptions {
  uint64_t max_member_size = kGiB;  // a packet larger is not mail
  // All members of one bundle; never more than half of what the file system
  // holds beside its reserve, so that one bundle cannot wait for room forever.
  uint64_t max_total_size = kGiB;
  uint64_t max_other_size = kMiB;  // a member that is no packet, kept beside
  uint32_t max_others = 100;       // members that are no packets
  uint32_t max_members = 10000;
  // What this run may still write; a bundle that needs more waits for the next run.
  uint64_t run_allowance = std::numeric_limits<uint64_t>::max();
  SpaceProbe space = platform::file_system_space;
  bool sync = true;  // fsync members, journal and directory before the bundle goes
};

enum class UnpackStatus {
  kUnpacked,  // members in place, bundle removed
  kEmpty,     // a bundle of 0 bytes (nothing to lose): removed
  kSetAside,  // not readable whole, or past a bound: renamed to set_aside, nothing written
  kKept,      // as kSetAside, but renaming it aside failed (error): left in place
  kFailed,    // writing or naming a member failed (path, error): bundle left in place
  kNoRoom,    // the file system would fall below its reserve (room, reserve): left in place
  kRunFull,   // this run's allowance would be passed: left in place for the next run
};

enum class UnpackProblem {
  kNone,
  kUnknownFormat,   // no format libarchive reads
  kDamaged,         // libarchive's text tells more
  kTooManyMembers,
  kMemberTooLarge,
  kTooLargeInAll,
  kOtherTooLarge,   // a member that is no packet, over max_other_size
  kTooManyOthers,   // more than max_others members that are no packets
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
  std::vector<OtherMember> others;    // skipped entries, then files written beside
  bool resumed = false;               // kUnpacked: a killed run's journal was finished
  uint64_t written = 0;               // kUnpacked: bytes this run wrote for it
  std::string path;                   // what failed
  int error = 0;                      // errno, after kFailed and kKept
  // kFailed: a member could not be taken back from its name, or the journal
  // could not be read (path, error): a packet of it may stand until a later
  // run finishes the bundle from its journal.
  bool left_behind = false;
  platform::FileSystemSpace room;     // kNoRoom: the file system as last seen
  uint64_t reserve = 0;               // kNoRoom: the bytes it keeps free
};

// Unpacks the bundle file name (a plain name) found in directory dir, or
// finishes what a killed run began with it.
[[nodiscard]] UnpackResult unpack_bundle(const std::string& dir, const std::string& name,
                                         const UnpackOptions& options = {});

// Removes the journals in dir whose bundle is gone: a run killed between
// removing a bundle and its journal leaves one behind, with nothing to finish.
void remove_finished_journals(const std::string& dir);

// The names of the ARCmail bundles in dir (in any letter case), sorted.
std::vector<std::string> find_bundles(const std::string& dir);

// A member name reduced to one safe file name: its last component after "/"
// or "\" (trailing ones dropped), with other characters than A-Z a-z 0-9 . _ - replaced by "_",
// leading dots dropped, at most 64 characters; "member" when nothing is left.
std::string sanitise_member_name(const std::string& name);

}  // namespace ulvane::bundle
