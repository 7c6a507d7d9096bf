#include "support/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif

namespace ulvane::platform {

std::vector<std::string> list_regular_files(const std::string& dir) {
  std::vector<std::string> names;
  std::string base = dir.empty() ? std::string(".") : dir;
  DIR* d = opendir(base.c_str());
  if (!d) return names;
  int dfd = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      regular = fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int rename_no_replace(const char* from, const char* to) {
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
  long r = syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (r == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL) return -1;
#endif
  // File systems without renameat2: a hard link fails when the target exists.
  if (link(from, to) != 0) return -1;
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

bool make_directory(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int open_file(const char* path, FileOpen how, FileError* error) {
  int flags = O_CLOEXEC;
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
  if (error) {
    *error = fd >= 0 ? FileError::kNone
             : errno == ENOENT ? FileError::kMissing
             : errno == EEXIST ? FileError::kExists
                               : FileError::kOther;
  }
  return fd;
}

void close_file(int fd) {
  if (fd >= 0) close(fd);
}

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

bool write_at(int fd, uint64_t offset, const ConstBytes* parts, size_t count) {
  constexpr size_t kMaxParts = 8;
  if (count > kMaxParts) return false;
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
    if (n == 0) return false;
    offset += static_cast<uint64_t>(n);
    // Step over what was written; a short write goes on inside a part.
    size_t left = static_cast<size_t>(n);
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
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool unlink_file(const char* path) { return unlink(path) == 0; }

bool for_each_file(const std::string& dir, const std::function<bool(const char*)>& accept,
                   const std::function<void(const char*, uint64_t)>& visit) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  int dfd = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || !accept(e->d_name)) continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    visit(e->d_name, static_cast<uint64_t>(st.st_size));
  }
  closedir(d);
  return true;
}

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

namespace {
std::time_t fixed_time = 0;
}

std::time_t now() { return fixed_time ? fixed_time : std::time(nullptr); }

std::tm local_time(std::time_t t) {
  std::tm result;
  if (!localtime_r(&t, &result)) std::memset(&result, 0, sizeof result);
  return result;
}

void set_fixed_time(std::time_t t) { fixed_time = t; }

}  // namespace ulvane::platform
