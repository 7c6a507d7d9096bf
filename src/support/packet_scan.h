// Finding inbound packets by a wildcard pattern, and renaming a packet that
// failed by a second pattern.
//
// A pattern is a directory part (up to and including its last "/", empty for
// the current directory) and a file-name part with "*" and "?". The directory
// is listed (regular files, no dot names, ascending byte order) and the
// file-name part selects names without regard to case, as a DOS search does.
// When the pattern holds a small letter, the name handed over is lowered
// (directory part and file name), so that it matches the pattern again when
// the packet is renamed; the file itself keeps its real name on disk, and
// every open, remove and rename must use that one.
#pragma once

#include <cstddef>

namespace ulvane {

// Longest pattern and full name, in characters (80-byte texts).
inline constexpr size_t kMaxScanName = 79;

// full_name: the name to print and to rename by pattern (lowered under the
// small-letter rule). disk_name: the same file under its real name on disk.
// Both are valid during the call only. Returns nonzero to go on, 0 to stop.
using ScanCallback = int (*)(const char* full_name, const char* disk_name, void* context);

// Hands every matching file to callback, in ascending byte order of the names
// on disk. Returns 0 when the callback ended the scan, 1 otherwise. Posts
// nothing: a missing directory or no match calls the callback no time.
int scan_files(const char* pattern, ScanCallback callback, void* context);

// True when name matches pattern: "?" is one character, "*" any run (the
// character after a "*" is always literal unless it is "?"), every other byte
// exactly, capitals and small letters differing.
[[nodiscard]] bool wildcard_match(const char* name, const char* pattern);

// The new name of name by the wildcards of from_pattern carried into
// to_pattern: "?" texts fill the "?" of to_pattern from the left, "*" texts
// fill its "*" from the right; unfilled wildcards of to_pattern stay. Returns
// nullptr when name does not match from_pattern or memory is short; posts
// nothing. The result lives in one buffer that the next call overwrites.
[[nodiscard]] const char* new_name(const char* name, const char* from_pattern, const char* to_pattern);

// Moves a packet that failed: the new name is made of full_name (as handed
// over by scan_files) by the two patterns, and disk_name is renamed to it
// without replacing anything. No new name posts MLP008 with full_name and both
// patterns; a failing rename posts SDI002. Returns true when the file moved.
bool rename_by_pattern(const char* full_name, const char* disk_name, const char* from_pattern,
                       const char* to_pattern);

}  // namespace ulvane
