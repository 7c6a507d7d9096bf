// The thin layer over the operating system: directory listing, renaming
// without replacing, byte locks, the clock. Nothing else includes POSIX headers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ulvane::platform {

// Names of the regular files in dir ("" means the current directory), without
// names that begin with ".", sorted in ascending byte order. An unreadable or
// missing directory gives an empty list.
std::vector<std::string> list_regular_files(const std::string& dir);

// Renames from to to, failing with EEXIST when to exists. Returns 0 or -1 (errno set).
int rename_no_replace(const char* from, const char* to);

// True when path names a regular file.
bool is_regular_file(const char* path);

// Creates a directory (one level); true when it exists afterwards.
bool make_directory(const char* path);

// Blocking write lock and unlock of the first byte of an open file.
bool lock_first_byte(int fd);
void unlock_first_byte(int fd);

// The calendar time in whole seconds. Tests may fix it with set_fixed_time.
std::time_t now();
// Local time of a calendar time (localtime_r).
std::tm local_time(std::time_t t);
// Fixes the clock for tests; 0 returns to the system clock.
void set_fixed_time(std::time_t t);

}  // namespace ulvane::platform
