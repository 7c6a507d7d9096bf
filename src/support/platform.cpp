#include "support/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

bool make_directory(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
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
