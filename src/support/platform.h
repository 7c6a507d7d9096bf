// The thin layer over the operating system: directory listing, renaming
// without replacing, byte locks, the clock. Nothing else includes POSIX headers.
#pragma once

#include <cstdint>
#include <cstddef>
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

// Plain file descriptors for files whose writes must be ordered exactly
// (outbound packets). Each returns -1 / false with errno set on failure.
enum class OpenMode { create_exclusive, read_write };
int open_file(const char* path, OpenMode mode);
bool write_all_at(int fd, const void* bytes, size_t size, uint64_t offset);
// Reads up to size bytes at offset; returns the count, or -1.
long read_at(int fd, void* bytes, size_t size, uint64_t offset);
// Size of an open file, or -1.
int64_t file_size(int fd);
int close_file(int fd);

// The calendar time in whole seconds. Tests may fix it with set_fixed_time.
std::time_t now();
// Local time of a calendar time (localtime_r).
std::tm local_time(std::time_t t);
// Fixes the clock for tests; 0 returns to the system clock.
void set_fixed_time(std::time_t t);

}  // namespace ulvane::platform
