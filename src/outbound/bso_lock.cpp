#include "outbound/bso_lock.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "support/platform.h"

namespace ulvane::bso {

namespace {

constexpr size_t kFlagReadSize = 64;  // a pid and a line end; the rest is not ours

bool is_blank(char c) { return c == ' ' || c == '\t'; }

enum class Look { kRead, kMissing, kLink, kFailed };

// The flag at path, never through a symbolic link; kFailed with errno set.
Look look_at(const std::string& path, BusyFlag& seen) {
  platform::FileError why = platform::FileError::kNone;
  int fd = platform::open_file(path.c_str(), platform::FileOpen::kReadOnly, &why, platform::Links::kRefuse);
  if (fd < 0) {
    if (why == platform::FileError::kMissing) return Look::kMissing;
    return why == platform::FileError::kLink ? Look::kLink : Look::kFailed;
  }
  char text[kFlagReadSize];
  int64_t n = platform::read_at(fd, 0, text, sizeof text);
  bool ok = n >= 0 && platform::file_status(fd, seen.status);
  int saved = errno;
  platform::close_file(fd);
  errno = saved ? saved : EIO;
  if (!ok) return Look::kFailed;
  seen.text.assign(text, static_cast<size_t>(n));
  return Look::kRead;
}

// Inode numbers are reused at once: the same file also has the same text,
// size and time.
bool same_flag(const BusyFlag& a, const BusyFlag& b) {
  return a.status.device == b.status.device && a.status.inode == b.status.inode &&
         a.status.size == b.status.size && a.status.modified == b.status.modified && a.text == b.text;
}

enum class Cleared { kRemoved, kGone, kChanged, kFailed };

// Removes the flag at path that was judged stale as seen. It is moved aside
// under a name of our own first, and what was moved is checked to be that
// very file and not a fresh flag made meanwhile. kGone: someone else cleared
// it first; kChanged: a live holder's fresh flag was caught and given back;
// kFailed with errno set.
Cleared clear_stale(const std::string& path, const BusyFlag& seen) {
  std::string aside = path + "." + std::to_string(platform::process_id()) + ".stale";
  if (platform::rename_no_replace(path.c_str(), aside.c_str()) != 0) {
    return errno == ENOENT ? Cleared::kGone : Cleared::kFailed;
  }
  BusyFlag moved;
  if (look_at(aside, moved) != Look::kRead || !same_flag(moved, seen)) {
    // Should yet another flag have appeared meanwhile, that one rules and the
    // caught one goes.
    if (platform::rename_no_replace(aside.c_str(), path.c_str()) != 0) {
      platform::unlink_file(aside.c_str());
    }
    return Cleared::kChanged;
  }
  platform::unlink_file(aside.c_str());
  return Cleared::kRemoved;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

int busy_flag_pid(const char* text, size_t size) {
  size_t i = 0;
  while (i < size && is_blank(text[i])) ++i;
  int64_t pid = 0;
  size_t digits = 0;
  for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    pid = pid * 10 + (text[i] - '0');
    if (pid > 0x7fffffff) return 0;  // no process id is that large
  }
  if (digits == 0) return 0;
  if (i < size && !is_blank(text[i]) && text[i] != '\r' && text[i] != '\n') return 0;
  return static_cast<int>(pid);
}

BusyLock::BusyLock(BusyLock&& other) noexcept { *this = std::move(other); }

BusyLock& BusyLock::operator=(BusyLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    mine_ = std::move(other.mine_);
    held_ = std::exchange(other.held_, false);
    took_stale_ = other.took_stale_;
    error_ = other.error_;
  }
  return *this;
}

// The flag appears only with our process id in it: one created empty and
// written after would, should we be killed in between, count as live for
// max_age and keep the link from everybody that long. So it is written under
// a hidden name of our own and renamed into place, never over another's.
LockStatus BusyLock::create() {
  size_t slash = path_.rfind('/');
  size_t name = slash == std::string::npos ? 0 : slash + 1;
  std::string temp = path_.substr(0, name) + "." + path_.substr(name) + "." +
                     std::to_string(platform::process_id());
  platform::unlink_file(temp.c_str());  // a leftover of a killed holder of our id
  errno = 0;
  int fd = platform::open_file(temp.c_str(), platform::FileOpen::kCreateNew);
  if (fd < 0) {
    error_ = errno ? errno : EIO;
    return LockStatus::kFailed;
  }
  mine_.text = std::to_string(platform::process_id()) + "\n";
  bool ok = platform::write_at(fd, 0, mine_.text.data(), mine_.text.size()) &&
            platform::file_status(fd, mine_.status);
  int saved = errno;
  platform::close_file(fd);
  if (ok && platform::rename_no_replace(temp.c_str(), path_.c_str()) == 0) {
    held_ = true;
    return LockStatus::kTaken;
  }
  if (ok) saved = errno;
  platform::unlink_file(temp.c_str());
  if (ok && saved == EEXIST) return LockStatus::kBusy;
  error_ = saved ? saved : EIO;
  return LockStatus::kFailed;
}

LockStatus BusyLock::acquire(const std::string& path, std::time_t max_age) {
  release();
  path_ = path;
  error_ = 0;
  took_stale_ = false;
  LockStatus first = create();
  if (first != LockStatus::kBusy) return first;

  // Someone's flag is there: look whose, and how old.
  BusyFlag seen;
  switch (look_at(path_, seen)) {
    case Look::kRead: break;
    case Look::kMissing: return create();  // its holder has just released it: one more try
    case Look::kLink: error_ = ELOOP; return LockStatus::kLink;
    case Look::kFailed: error_ = errno; return LockStatus::kFailed;
  }
  int pid = busy_flag_pid(seen.text.data(), seen.text.size());
  std::time_t now = platform::now();
  bool too_old = max_age > 0 && now - seen.status.modified > max_age;
  bool holder_gone = pid > 0 && !platform::process_alive(pid);
  if (!too_old && !holder_gone) return LockStatus::kBusy;

  switch (clear_stale(path_, seen)) {
    case Cleared::kRemoved: break;
    case Cleared::kGone: return create();
    case Cleared::kChanged: return LockStatus::kBusy;
    case Cleared::kFailed: error_ = errno; return LockStatus::kFailed;
  }
  LockStatus status = create();
  took_stale_ = status == LockStatus::kTaken;
  return status;
}

void BusyLock::release() {
  if (!held_) return;
  held_ = false;
  // Only our own file: should it have been taken as stale and replaced by
  // someone else's, that one stays.
  BusyFlag now;
  if (look_at(path_, now) == Look::kRead && same_flag(now, mine_)) platform::unlink_file(path_.c_str());
}

bool remove_dead_flag(const std::string& path) {
  BusyFlag seen;
  if (look_at(path, seen) != Look::kRead) return false;
  std::string_view text = seen.text;
  // Exactly as BusyLock writes it, and all of the file.
  if (seen.status.size != text.size() || text.empty() || text.back() != '\n') return false;
  text.remove_suffix(1);
  if (!all_digits(text)) return false;
  int pid = busy_flag_pid(text.data(), text.size());
  if (pid <= 0 || platform::process_alive(pid)) return false;
  return clear_stale(path, seen) == Cleared::kRemoved;
}

// ".x.bsy.<pid>" and "x.bsy.<pid>.stale".
int busy_leftover_pid(std::string_view name) {
  bool hidden = !name.empty() && name.front() == '.';
  if (hidden) {
    name.remove_prefix(1);
  } else if (name.ends_with(".stale")) {
    name.remove_suffix(6);
  } else {
    return 0;
  }
  size_t at = name.find(".bsy.");
  if (at == std::string_view::npos || at == 0) return 0;
  std::string_view digits = name.substr(at + 5);
  if (!all_digits(digits)) return 0;
  return busy_flag_pid(digits.data(), digits.size());
}

}  // namespace ulvane::bso
