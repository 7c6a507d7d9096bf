// The thin layer over the operating system: directory listing, renaming
// without replacing, byte and file locks, the clock. Nothing else includes
// POSIX headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvane::platform {

// Names of the regular files in dir ("" means the current directory), without
// names that begin with ".", sorted in ascending byte order. An unreadable or
// missing directory gives an empty list.
std::vector<std::string> list_regular_files(const std::string& dir);
// The same for the names that begin with "." only.
std::vector<std::string> list_hidden_files(const std::string& dir);

// Every name in dir ("" means the current directory) but "." and "..",
// hidden ones too, sorted in ascending byte order, with what each stands for
// itself: a symbolic link is kLink, never what it points to. An unreadable or
// missing directory gives an empty list.
enum class EntryKind { kRegular, kDirectory, kLink, kOther };
struct DirectoryEntry {
  std::string name;
  EntryKind kind;
};
std::vector<DirectoryEntry> list_directory(const std::string& dir);

// Renames from to to, failing with EEXIST when to exists. Returns 0 or -1 (errno set).
int rename_no_replace(const char* from, const char* to);

// True when path names a regular file.
bool is_regular_file(const char* path);

// What a name stands for, looked at without opening it (an open of a FIFO
// waits for a writer, an open of a device may act on it), or what an open
// stream really reads. kUnknown when it cannot be looked at (missing,
// forbidden); *size is set for a regular file only.
enum class FileKind { kUnknown, kRegular, kOther };
FileKind file_kind(const char* path, int64_t* size);
FileKind file_kind(std::FILE* stream, int64_t* size);

// Creates a directory (one level); true when it exists afterwards.
bool make_directory(const char* path);

// Files of the message-base kit: raw descriptors with positioned reads and
// writes, so that two programs sharing a base never depend on a file position.
enum class FileOpen {
  kReadOnly,
  kReadWrite,
  kReadWriteCreate,  // created empty when missing
  kCreateNew,        // read and write; fails when the file exists (O_EXCL)
};
// Whether a symbolic link as the last part of the path is followed. kRefuse
// is for directories that another user may write (the outbound, the mailer's
// outbound): a link there could point the run at any file (kLink, ELOOP).
enum class Links { kFollow, kRefuse };
enum class FileError { kNone, kMissing, kExists, kLink, kOther };
// Returns a descriptor, or -1 with *error (when given) telling why.
int open_file(const char* path, FileOpen how, FileError* error = nullptr, Links links = Links::kFollow);
void close_file(int fd);

// Owns one descriptor and closes it (close_file) when it goes; move-only, so
// that no two owners ever close the same number.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close_file(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
// Reads up to size bytes at offset, going on after short reads; returns the
// bytes read (fewer only at the end of the file) or -1.
int64_t read_at(int fd, uint64_t offset, void* buffer, size_t size);
// One read of up to size bytes at offset (repeated only when interrupted
// before any byte came). On a regular file fewer bytes than asked mean that
// the file ends there, so a caller that reads a small file whole learns its
// size without the second, empty read that read_at spends to find the end.
// Returns the bytes read or -1.
int64_t read_at_most(int fd, uint64_t offset, void* buffer, size_t size);
// Writes all parts one after the other from offset, in one call where the
// system allows; false when anything was not written.
struct ConstBytes {
  const void* data;
  size_t size;
};
bool write_at(int fd, uint64_t offset, const ConstBytes* parts, size_t count);
bool write_at(int fd, uint64_t offset, const void* data, size_t size);
// Size of an open file, or -1.
int64_t file_size(int fd);
bool truncate_file(int fd, uint64_t size);
// Removes a name; true on success.
bool unlink_file(const char* path);
// Calls visit(name, size) for every regular file of dir whose name passes
// accept(name), in directory order; names beginning with "." are skipped, and
// given to hidden(name) instead when it is given ("." and ".." too). False
// when the directory cannot be read.
bool for_each_file(const std::string& dir, const std::function<bool(const char*)>& accept,
                   const std::function<void(const char*, uint64_t)>& visit,
                   const std::function<void(const char*)>& hidden = {});

// Unnamed files (O_TMPFILE): a new file in dir that no name shows until
// link_unnamed_file gives it one, so that a kill while it is written leaves
// nothing behind. Opened for reading and writing like kCreateNew. -1 with
// errno set; EOPNOTSUPP where the file system, the kernel or a missing /proc
// offers none.
int open_unnamed_file(const std::string& dir);
// Tests take unnamed files away (false) to reach what does without them.
void set_unnamed_files(bool available);
// Gives the unnamed file fd the name path, failing with EEXIST when path
// exists: an existing file is never replaced. 0 or -1 (errno set).
int link_unnamed_file(int fd, const char* path);

// Durability: while tracking is on, every file opened for writing notes its
// directory, and a write marks that directory's file system as changed.
// sync_written_files makes every changed file system stable (one syncfs each)
// and starts a new round. With tracking off both cost nothing.
void track_written_files(bool on);
// False with errno set when a file system could not be synced; *path (when
// given) then names a directory on it.
bool sync_written_files(const char** path = nullptr);

// Blocking write lock and unlock of the first byte of an open file.
bool lock_first_byte(int fd);
void unlock_first_byte(int fd);

// Whole-file exclusive locks (flock): held by the open file until it is closed
// and dropped by the kernel when the process dies, so a killed run never
// leaves one behind. Independent of the byte locks above.
enum class LockState { kTaken, kBusy, kFailed };
// Opens path only to lock it, creating it empty when missing; never truncates
// and needs no write permission on an existing file. A symbolic link is
// refused (ELOOP): a dangling one would create its target. -1 with errno set.
int open_lock_file(const char* path);
// Tries once, without waiting; kBusy when another open file holds the lock
// (also one of this process), kFailed with errno set on any other error.
LockState try_lock_exclusive(int fd);
// Sleeps for about the given milliseconds.
void sleep_milliseconds(long milliseconds);
// Milliseconds of a clock that never goes back, for bounded waits.
int64_t monotonic_milliseconds();

// The calendar time in whole seconds. Tests may fix it with set_fixed_time.
std::time_t now();
// Local time of a calendar time (localtime_r).
std::tm local_time(std::time_t t);
// Fixes the clock for tests; 0 returns to the system clock.
void set_fixed_time(std::time_t t);

}  // namespace ulvane::platform

// ---- The mailer's outbound and bundles: busy flags, flow files, archives ----
namespace ulvane::platform {

int process_id();
// True when a process with this id exists on this host (also one we may not
// signal); false for ids <= 0.
bool process_alive(int pid);

struct FileStatus {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  std::time_t modified = 0;
  bool regular = false;
  bool symlink = false;  // (link_status only) the name is a symbolic link
  uint64_t links = 0;  // names the file has
};
// stat (following links) and fstat; false with errno set on failure.
bool file_status(const char* path, FileStatus& out);
bool file_status(int fd, FileStatus& out);
// lstat: of a symbolic link, the link itself.
bool link_status(const char* path, FileStatus& out);

// fsync of an open file, and of a directory so that names made or removed in
// it are stable.
bool sync_file(int fd);
bool sync_directory(const std::string& dir);
// sync_directory of the directory that holds path.
bool sync_directory_of(const char* path);

// Renames from to to, replacing to atomically when it exists. Returns 0 or -1
// (errno set).
int rename_replace(const char* from, const char* to);

// Gives the file from a second name to, failing with EEXIST when to exists
// (and EXDEV when to lies on another file system). Returns 0 or -1 (errno set).
int link_file(const char* from, const char* to);

// Appends bytes to path (created when missing) with one write; when the write
// fails or comes out short the file is cut back to its former size, so that
// readers never see part of it. With sync the file is fsynced. A path that is
// a symbolic link is refused (ELOOP): the flow files it serves lie where the
// mailer's user writes. False with errno set.
bool append_to_file(const char* path, const void* data, size_t size, bool sync);

// The room on the file system that holds dir (statvfs): sizes in bytes, and
// numbers of files (inodes); files is 0 where the file system counts none.
// free and free_files are what an unprivileged process may still take.
struct FileSystemSpace {
  uint64_t size = 0;
  uint64_t free = 0;
  uint64_t files = 0;
  uint64_t free_files = 0;
};
// False with errno set when it cannot be told.
bool file_system_space(const std::string& dir, FileSystemSpace& out);

// The working directory, or "" when it cannot be read.
std::string current_directory();
// path read against the working directory; "" when that cannot be read.
std::string absolute_path(std::string_view path);

// Puts bytes in the place of path whole: written under "<path>.tmp" (a
// leftover of a killed writer there is removed), with sync fsynced, renamed
// over path, and with sync its directory synced. False with errno set;
// nothing is left under the temporary name.
bool replace_file(const std::string& path, std::string_view bytes, bool sync);

// Reads a small file of our own whole into out.
enum class ReadWhole { kRead, kMissing, kTooLarge, kFailed };
ReadWhole read_whole_file(const std::string& path, size_t largest, std::string& out);

}  // namespace ulvane::platform

// Files mapped into memory (the dupe base). Everything here keeps errno from
// the failing call.
namespace ulvane::platform {

// An exclusive flock on the whole file, without waiting: false when another
// process holds a lock on it (errno EWOULDBLOCK) or the call fails.
bool try_lock_file(int fd);
// Gives the file size bytes backed by disk blocks (growing it when shorter),
// so that a write through a mapping never finds the disk full.
bool allocate_file(int fd, uint64_t size);
// Maps size bytes of the file from offset 0, shared, for reading and writing,
// read at random. nullptr on failure.
void* map_file(int fd, size_t size);
void unmap_file(void* address, size_t size);
// Writes the changed pages of a mapping to disk and waits for them.
bool sync_mapping(void* address, size_t size);
// The soft limit of open files of the process (RLIMIT_NOFILE); a large
// number when there is none or it cannot be read.
uint64_t open_file_limit();

// Lets go of the pages of a shared file mapping that this process touched: the
// data stays in the page cache (dirty pages included) and comes back on the
// next touch, but no longer counts in the resident size.
void release_mapped_pages(void* address, size_t size);

}  // namespace ulvane::platform

// Shared libraries loaded when first needed (libarchive, with the first
// bundle), by their soname.
namespace ulvane::platform {

// The library, or nullptr when it cannot be loaded (missing, not a library).
void* load_library(const char* soname);
// A function or object of a loaded library, or nullptr when it has none of that name.
void* library_symbol(void* library, const char* name);

}  // namespace ulvane::platform
