/*
 * Wraps POSIX files, directories, locks, mappings and clocks in small functions that report
 * failure through their return value, mostly with errno. With tracking on, files opened for
 * writing through open_file, open_unnamed_file or append_to_file are tied to their file system in
 * the global tracking; later writes, truncations and allocations mark it changed, and
 * sync_written_files flushes what is marked. Tracking must therefore be on before a file is
 * opened, and descriptors from open_file must go back through close_file. The tracking state, the
 * fixed clock and the unnamed-file switch are process-wide globals without a lock.
 */
#include "support/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif

namespace ulvane::platform {

namespace {

// The file systems that files of this run were written on, each reached
// through one directory descriptor, and which of them changed since the last
// sync. Per descriptor: the index of its file system, kUntracked, or
// kUnknown when its directory could not be opened (then only sync() helps).
constexpr int kUntracked = -1;
constexpr int kUnknown = -2;

// The directory is the first one seen on this file system and serves for error reports; fd stays
// open on it because syncfs needs a descriptor there. note_written sets changed, a successful
// syncfs clears it.
struct WrittenFileSystem {
  std::string directory;
  dev_t device;
  int fd;
  bool changed;
};

// Both lookup tables hold indices into systems, so elements may be appended but not removed or
// reordered; otherwise later writes would mark the wrong file system. unknown_changed does the
// work of the changed flag where there is no index.
struct WriteTracking {
  bool on = false;
  bool unknown_changed = false;
  std::vector<WrittenFileSystem> systems;
  std::unordered_map<std::string, int> system_of_directory;
  std::vector<int> system_of_fd;
};

WriteTracking tracking;

// Cuts at the last slash: "a/b" gives "a", "/b" gives "/", "b" gives ".", and "a/" gives "a".
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// Answers from the cache by directory name, failures included, so a directory that could not be
// opened stays kUnknown for later files. Otherwise the device number decides: directories with the
// same st_dev share one entry, and the descriptor of a later one is closed when dfd goes.
int file_system_of(const char* path) {
  std::string directory = directory_of(path);
  auto known = tracking.system_of_directory.find(directory);
  if (known != tracking.system_of_directory.end()) return known->second;
  int index = kUnknown;
  UniqueFd dfd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (dfd.valid() && fstat(dfd.get(), &st) == 0) {
    for (size_t i = 0; i < tracking.systems.size(); ++i) {
      if (tracking.systems[i].device == st.st_dev) index = static_cast<int>(i);
    }
    if (index == kUnknown) {
      // The descriptor stays open for the syncs, for the rest of the process.
      tracking.systems.push_back(WrittenFileSystem{directory, st.st_dev, dfd.release(), false});
      index = static_cast<int>(tracking.systems.size() - 1);
    }
  }
  tracking.system_of_directory.emplace(std::move(directory), index);
  return index;
}

void note_opened_for_writing(int fd, const char* path) {
  if (!tracking.on || fd < 0) return;
  // With an empty table, descriptor 10 makes 74 slots, 0 to 73. New slots start as kUntracked, so
  // numbers in between that were not noted are ignored by note_written.
  if (static_cast<size_t>(fd) >= tracking.system_of_fd.size()) {
    tracking.system_of_fd.resize(static_cast<size_t>(fd) + 64, kUntracked);
  }
  tracking.system_of_fd[static_cast<size_t>(fd)] = file_system_of(path);
}

// Callers mark the change before they write, so that a write failing halfway still counts.
// Descriptors opened read-only have no index here and are passed over.
void note_written(int fd) {
  if (!tracking.on || fd < 0 || static_cast<size_t>(fd) >= tracking.system_of_fd.size()) return;
  int index = tracking.system_of_fd[static_cast<size_t>(fd)];
  if (index >= 0) {
    tracking.systems[static_cast<size_t>(index)].changed = true;
  } else if (index == kUnknown) {
    tracking.unknown_changed = true;
  }
}

// Runs with tracking off too. The kernel hands a closed number out again, and an open that is not
// noted, such as a read-only one, would otherwise inherit the old index.
void note_closed(int fd) {
  if (fd >= 0 && static_cast<size_t>(fd) < tracking.system_of_fd.size()) {
    tracking.system_of_fd[static_cast<size_t>(fd)] = kUntracked;
  }
}

}  // namespace

void track_written_files(bool on) { tracking.on = on; }

// Stops at the first failure and leaves that flag and the later ones set, so another call tries
// them again. The text behind *path belongs to tracking.systems and may move when a further file
// system is added.
bool sync_written_files(const char** path) {
  for (WrittenFileSystem& system : tracking.systems) {
    if (!system.changed) continue;
    if (syncfs(system.fd) != 0) {
      if (path) *path = system.directory.c_str();
      return false;
    }
    system.changed = false;
  }
  if (tracking.unknown_changed) {
    // With no descriptor for the directory there is nothing to give syncfs, so all file systems
    // are flushed. sync() reports no error, hence no check.
    sync();
    tracking.unknown_changed = false;
  }
  return true;
}

namespace {

// An open directory stream, closed when it goes; "" is the current directory.
class DirHandle {
 public:
  explicit DirHandle(const std::string& dir) : dir_(opendir(dir.empty() ? "." : dir.c_str())) {}
  ~DirHandle() {
    if (dir_) closedir(dir_);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;

  bool is_open() const { return dir_ != nullptr; }
  int fd() const { return dirfd(dir_); }
  // The entry may be overwritten by the next readdir on this stream, so a name that is to be kept
  // must be copied. Like fd(), this needs is_open() to be true.
  struct dirent* next() { return readdir(dir_); }

 private:
  DIR* dir_;
};

// The one directory loop: calls visit(name, size) for every regular file
// whose name does not begin with "." and passes accept(name), in directory
// order, and every name beginning with "." to hidden(name). Links and entries
// of unknown type are followed by a stat; a plain regular entry is stat'ed
// only when its size is wanted (want_size), otherwise size is 0. False when
// the directory cannot be opened.
template <typename Accept, typename Visit, typename Hidden>
bool visit_regular_files(const std::string& dir, bool want_size, Accept&& accept, Visit&& visit, Hidden&& hidden) {
  DirHandle d(dir);
  if (!d.is_open()) return false;
  while (struct dirent* e = d.next()) {
    if (e->d_name[0] == '.') {
      hidden(e->d_name);
      continue;
    }
    // Asked before any stat, so a rejected name costs no further system call.
    if (!accept(e->d_name)) continue;
    bool linked_or_unknown = e->d_type == DT_UNKNOWN || e->d_type == DT_LNK;
    if (e->d_type != DT_REG && !linked_or_unknown) continue;
    if (e->d_type == DT_REG && !want_size) {
      visit(e->d_name, uint64_t{0});
      continue;
    }
    struct stat st;
    // Flags of 0 follow links: a link to a regular file is visited with its target's size, while a
    // dangling link or an entry removed meanwhile is passed over.
    if (fstatat(d.fd(), e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    visit(e->d_name, static_cast<uint64_t>(st.st_size));
  }
  return true;
}

}  // namespace

std::vector<std::string> list_regular_files(const std::string& dir) {
  std::vector<std::string> names;
  visit_regular_files(
      dir, false, [](const char*) { return true; },
      [&names](const char* name, uint64_t) { names.emplace_back(name); }, [](const char*) {});
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<DirectoryEntry> list_directory(const std::string& dir) {
  std::vector<DirectoryEntry> entries;
  DirHandle d(dir);
  if (!d.is_open()) return entries;
  while (struct dirent* e = d.next()) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    struct stat st;
    // Not every file system fills in d_type. If this stat fails as well, the type stays DT_UNKNOWN
    // and the name is still listed, as kOther.
    if (type == DT_UNKNOWN && fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    EntryKind kind = type == DT_REG   ? EntryKind::kRegular
                     : type == DT_DIR ? EntryKind::kDirectory
                     : type == DT_LNK ? EntryKind::kLink
                                      : EntryKind::kOther;
    entries.push_back(DirectoryEntry{e->d_name, kind});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::string> list_hidden_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const DirectoryEntry& e : list_directory(dir)) {
    if (e.name[0] == '.' && e.kind == EntryKind::kRegular) names.push_back(e.name);
  }
  return names;
}

int rename_no_replace(const char* from, const char* to) {
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
  long r = syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (r == 0) return 0;
  // ENOSYS means the kernel lacks the call and EINVAL can mean the file system does not take the
  // flag; both go on to the hard link. Other errors, EEXIST among them, are the final answer.
  if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
  // File systems without renameat2: a hard link fails when the target exists.
  if (link(from, to) != 0) return -1;
  // Between link and unlink the file has both names. If the old one cannot be removed, the new one
  // is taken back, and errno keeps the error of the first unlink rather than that of the clean-up.
  if (unlink(from) != 0) {
    int saved = errno;
    unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

bool is_regular_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

namespace {
// *size stays untouched for anything but a regular file, so the caller must look at the kind
// before the size.
FileKind kind_of(const struct stat& st, int64_t* size) {
  if (!S_ISREG(st.st_mode)) return FileKind::kOther;
  *size = static_cast<int64_t>(st.st_size);
  return FileKind::kRegular;
}
}  // namespace

FileKind file_kind(const char* path, int64_t* size) {
  struct stat st;
  if (stat(path, &st) != 0) return FileKind::kUnknown;
  return kind_of(st, size);
}

FileKind file_kind(std::FILE* stream, int64_t* size) {
  struct stat st;
  if (!stream || fstat(fileno(stream), &st) != 0) return FileKind::kUnknown;
  return kind_of(st, size);
}

// An existing directory, or a link to one, counts as success; the stat also covers another process
// creating it first.
bool make_directory(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int open_file(const char* path, FileOpen how, FileError* error, Links links) {
  // O_CLOEXEC keeps the descriptor out of programs started later; O_NOFOLLOW checks the last part
  // of the path only, so links in the directories before it are still followed.
  int flags = O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  switch (how) {
    case FileOpen::kReadOnly: flags |= O_RDONLY; break;
    case FileOpen::kReadWrite: flags |= O_RDWR; break;
    case FileOpen::kReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
    case FileOpen::kCreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  // Noting the file may open its directory and change errno, so the value is put back. Read-only
  // files need no sync and are not noted.
  if (how != FileOpen::kReadOnly && fd >= 0) {
    int saved = errno;
    note_opened_for_writing(fd, path);
    errno = saved;
  }
  // ELOOP can also come from a chain of links that is too long, so it is read as kLink only when
  // links were refused.
  if (error) {
    *error = fd >= 0 ? FileError::kNone
             : errno == ENOENT ? FileError::kMissing
             : errno == EEXIST ? FileError::kExists
             : errno == ELOOP && links == Links::kRefuse ? FileError::kLink
                               : FileError::kOther;
  }
  return fd;
}

void close_file(int fd) {
  note_closed(fd);
  if (fd >= 0) close(fd);
}

// Asks again from offset + done until size bytes came or a read returns 0, the end of the file. An
// error after some bytes still gives -1, so the buffer's content then counts for nothing.
int64_t read_at(int fd, uint64_t offset, void* buffer, size_t size) {
  size_t done = 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (done < size) {
    ssize_t n = pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t read_at_most(int fd, uint64_t offset, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<int64_t>(n);
    if (errno != EINTR) return -1;
  }
}

// Takes at most 8 parts and refuses more before touching the file. Empty parts are dropped first,
// so a call with nothing to write succeeds without a system call.
bool write_at(int fd, uint64_t offset, const ConstBytes* parts, size_t count) {
  constexpr size_t kMaxParts = 8;
  if (count > kMaxParts) return false;
  note_written(fd);
  struct iovec vec[kMaxParts];
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].size == 0) continue;
    vec[used].iov_base = const_cast<void*>(parts[i].data);
    vec[used].iov_len = parts[i].size;
    ++used;
  }
  size_t first = 0;
  while (first < used) {
    ssize_t n = pwritev(fd, vec + first, static_cast<int>(used - first), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress would repeat the same call forever, so it ends as a failure.
    if (n == 0) return false;
    offset += static_cast<uint64_t>(n);
    // Step over what was written; a short write goes on inside a part.
    size_t left = static_cast<size_t>(n);
    // With parts of 10 and 20 bytes and 14 written, the first part is used up, left falls to 4,
    // and the second goes on at its byte 4 with 16 bytes to go.
    while (first < used && left >= vec[first].iov_len) {
      left -= vec[first].iov_len;
      ++first;
    }
    if (first < used) {
      vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + left;
      vec[first].iov_len -= left;
    }
  }
  return true;
}

bool write_at(int fd, uint64_t offset, const void* data, size_t size) {
  ConstBytes part{data, size};
  return write_at(fd, offset, &part, 1);
}

int64_t file_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool truncate_file(int fd, uint64_t size) {
  note_written(fd);
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool unlink_file(const char* path) { return unlink(path) == 0; }

bool for_each_file(const std::string& dir, const std::function<bool(const char*)>& accept,
                   const std::function<void(const char*, uint64_t)>& visit,
                   const std::function<void(const char*)>& hidden) {
  // Calling an empty std::function throws, so hidden is tested first. accept and visit are called
  // untested and must be given.
  return visit_regular_files(dir, true, accept, visit, [&hidden](const char* name) {
    if (hidden) hidden(name);
  });
}

namespace {
bool unnamed_files = true;

// An unnamed file may have to be named through its link in /proc, so without
// a mounted /proc none is made. Looked at once.
bool proc_fd_links() {
  static const bool available = access("/proc/self/fd", X_OK) == 0;
  return available;
}
}  // namespace

void set_unnamed_files(bool available) { unnamed_files = available; }

int open_unnamed_file(const std::string& dir) {
#ifdef O_TMPFILE
  if (unnamed_files && proc_fd_links()) {
    // The closing slash matters to directory_of below: "out/" is cut back to "out", whereas plain
    // "out" would be noted as ".".
    std::string where = dir.empty() ? "./" : dir.back() == '/' ? dir : dir + '/';
    int fd;
    do {
      fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      note_opened_for_writing(fd, where.c_str());  // its directory is where
      return fd;
    }
    // A kernel from before O_TMPFILE takes it for a directory opened for writing.
    if (errno == EISDIR) errno = EOPNOTSUPP;
    return -1;
  }
#endif
  errno = EOPNOTSUPP;
  return -1;
}

int link_unnamed_file(int fd, const char* path) {
  // Linking the descriptor itself is cheaper than through its /proc link, but
  // the kernel may allow it only with CAP_DAC_READ_SEARCH: the first refusal
  // (ENOENT) decides for the rest of the process.
  static bool by_descriptor = true;
  // Static, so that after one refusal later calls go straight to the /proc link. Errors other than
  // ENOENT, such as EEXIST, are returned at once.
  if (by_descriptor) {
    if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return -1;
    by_descriptor = false;
  }
  // Room enough: the prefix takes 14 characters, an int at most 11, and the end mark 1.
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, link, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

// F_SETLKW waits until the byte is free and starts again after a signal. Such locks belong to the
// process: closing any descriptor of the same file drops them, even one that did not take the
// lock.
bool lock_first_byte(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  while (fcntl(fd, F_SETLKW, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void unlock_first_byte(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fcntl(fd, F_SETLK, &fl);
}

int open_lock_file(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// EWOULDBLOCK is the one error that means somebody else holds the lock; a signal only leads to
// another try.
LockState try_lock_exclusive(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockState::kTaken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockState::kBusy : LockState::kFailed;
  }
}

void sleep_milliseconds(long milliseconds) {
  if (milliseconds <= 0) return;
  // 1500 milliseconds become 1 second and 500000000 nanoseconds. nanosleep writes the rest back
  // into left when a signal wakes it, so the loop sleeps only what remains.
  struct timespec left;
  left.tv_sec = milliseconds / 1000;
  left.tv_nsec = (milliseconds % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int64_t monotonic_milliseconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

namespace {
std::time_t fixed_time = 0;
}

// 0 marks the clock as not fixed, so time 0 itself cannot be set as a fixed time.
std::time_t now() { return fixed_time ? fixed_time : std::time(nullptr); }

std::tm local_time(std::time_t t) {
  std::tm result;
  // A time that cannot be converted gives a zeroed structure instead of uninitialised fields.
  if (!localtime_r(&t, &result)) std::memset(&result, 0, sizeof result);
  return result;
}

void set_fixed_time(std::time_t t) { fixed_time = t; }

}  // namespace ulvane::platform

// ---- The mailer's outbound and bundles: busy flags, flow files, archives ----
#include <signal.h>

namespace ulvane::platform {

int process_id() { return static_cast<int>(getpid()); }

bool process_alive(int pid) {
  // kill reads 0 and negative ids as process groups, so they must not reach it. Signal 0 below
  // tests for existence without sending anything.
  if (pid <= 0) return false;
  // EPERM: the process exists but belongs to someone else.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {
void fill_status(const struct stat& st, FileStatus& out) {
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  out.modified = st.st_mtime;
  out.regular = S_ISREG(st.st_mode);
  out.symlink = S_ISLNK(st.st_mode);
  out.links = static_cast<uint64_t>(st.st_nlink);
}
}  // namespace

bool link_status(const char* path, FileStatus& out) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  fill_status(st, out);
  return true;
}

bool file_status(const char* path, FileStatus& out) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  fill_status(st, out);
  return true;
}

bool file_status(int fd, FileStatus& out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  fill_status(st, out);
  return true;
}

bool sync_file(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The descriptor is closed before returning, and errno is carried past close so that the caller
// sees the error of the fsync.
bool sync_directory(const std::string& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = sync_file(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

bool sync_directory_of(const char* path) { return sync_directory(directory_of(path)); }
bool file_system_space(const std::string& dir, FileSystemSpace& out) {
  struct statvfs st;
  if (statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) return false;
  // statvfs counts blocks in units of f_frsize; f_bsize steps in when that is 0. For example, 1000
  // blocks of 4096 bytes make 4096000 bytes.
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  out.size = static_cast<uint64_t>(st.f_blocks) * unit;
  out.free = static_cast<uint64_t>(st.f_bavail) * unit;
  out.files = st.f_files;
  out.free_files = st.f_favail;
  return true;
}

int rename_replace(const char* from, const char* to) { return rename(from, to); }

int link_file(const char* from, const char* to) { return link(from, to); }

bool append_to_file(const char* path, const void* data, size_t size, bool sync) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  note_opened_for_writing(fd, path);
  note_written(fd);
  struct stat st;
  // The size before the write is what a failed append is cut back to, so without it nothing is
  // written.
  bool ok = fstat(fd, &st) == 0;
  ssize_t n = -1;
  if (ok) {
    do {
      n = write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    ok = n >= 0 && static_cast<size_t>(n) == size;
    if (!ok) {
      // A short write sets no errno, so it is reported as a full disk.
      int saved = n < 0 ? errno : ENOSPC;
      // Never leave part of the bytes behind; when even that fails the
      // caller hears of the first failure.
      while (ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
      }
      errno = saved;
    }
  }
  if (ok && sync) ok = sync_file(fd);
  int saved = errno;
  note_closed(fd);
  // close can report a late write error. It counts only when all went well so far; otherwise the
  // earlier errno stands.
  if (close(fd) != 0 && ok) {
    saved = errno;
    ok = false;
  }
  errno = saved;
  return ok;
}

// Doubles the buffer from 4096 bytes while getcwd says ERANGE; the eighth and last try has 524288
// bytes.
std::string current_directory() {
  std::vector<char> buffer(4096);
  for (int i = 0; i < 8; ++i) {
    if (getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  return std::string();
}

std::string absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string cwd = current_directory();
  if (cwd.empty()) return std::string();
  // In the root directory "x" becomes "/x" rather than "//x"; in "/a" it becomes "/a/x". Parts
  // such as ".." are kept as they are.
  return (cwd == "/" ? "" : cwd) + "/" + std::string(path);
}

// The order carries the guarantee: the bytes are synced before the rename, so the new name does
// not become stable ahead of its content, and the directory is synced last. If only that last step
// fails, the result is false although path already holds the new bytes.
bool replace_file(const std::string& path, std::string_view bytes, bool sync) {
  std::string temp = path + ".tmp";
  unlink_file(temp.c_str());
  int fd = open_file(temp.c_str(), FileOpen::kCreateNew);
  if (fd < 0) return false;
  bool ok = write_at(fd, 0, bytes.data(), bytes.size()) && (!sync || sync_file(fd));
  int saved = errno;
  close_file(fd);
  if (ok && rename_replace(temp.c_str(), path.c_str()) == 0 && (!sync || sync_directory_of(path.c_str()))) {
    return true;
  }
  // When the write itself succeeded, errno now comes from the rename or the directory sync;
  // otherwise the value saved before close_file stands.
  if (ok) saved = errno;
  unlink_file(temp.c_str());
  errno = saved;
  return false;
}

// The limit is checked before memory is taken for the file. If it shrinks between the size and the
// read, out is cut to what came; bytes added meanwhile are not read. A failure before the assign
// leaves out as it was.
ReadWhole read_whole_file(const std::string& path, size_t largest, std::string& out) {
  FileError why = FileError::kNone;
  UniqueFd fd(open_file(path.c_str(), FileOpen::kReadOnly, &why));
  if (!fd.valid()) return why == FileError::kMissing ? ReadWhole::kMissing : ReadWhole::kFailed;
  int64_t size = file_size(fd.get());
  if (size < 0) return ReadWhole::kFailed;
  if (static_cast<uint64_t>(size) > largest) return ReadWhole::kTooLarge;
  out.assign(static_cast<size_t>(size), '\0');
  int64_t got = read_at(fd.get(), 0, out.data(), out.size());
  if (got < 0) return ReadWhole::kFailed;
  out.resize(static_cast<size_t>(got));
  return ReadWhole::kRead;
}

}  // namespace ulvane::platform

// Files mapped into memory.
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>

namespace ulvane::platform {

bool try_lock_file(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool allocate_file(int fd, uint64_t size) {
  note_written(fd);
  int r;
  do {
    r = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (r == EINTR);
  // posix_fallocate returns its error instead of setting errno, so it is copied there for the
  // caller.
  if (r != 0) errno = r;
  return r == 0;
}

// The mapping outlives the descriptor, which may be closed afterwards. A size of 0 fails, and
// touching pages wholly beyond the end of the file raises SIGBUS, so the file must be long enough
// first.
void* map_file(int fd, size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  int saved = errno;
  // Only a hint against reading ahead: its failure is ignored and leaves no trace in errno.
  madvise(p, size, MADV_RANDOM);
  errno = saved;
  return p;
}

// Needs the size that was given to map_file; a null address, as from a failed map_file, is
// ignored.
void unmap_file(void* address, size_t size) {
  if (address) munmap(address, size);
}

bool sync_mapping(void* address, size_t size) { return msync(address, size, MS_SYNC) == 0; }

uint64_t open_file_limit() {
  struct rlimit limit;
  // Without a usable limit the answer is 1048576, a finite number that callers can calculate with.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return uint64_t{1} << 20;
  return static_cast<uint64_t>(limit.rlim_cur);
}

void release_mapped_pages(void* address, size_t size) {
  if (address) madvise(address, size, MADV_DONTNEED);
}

}  // namespace ulvane::platform
