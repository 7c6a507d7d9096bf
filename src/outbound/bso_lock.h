// BusyLock: the .bsy flag of one link in a BinkleyTerm-style outbound. While
// it exists nobody else (binkd, another tosser, another Ulvane) touches that
// link's packets, bundles or flow files.
//
// The flag holds our process id in decimal and a line feed; it is written
// under a hidden name and renamed into place without replacing, so it never
// appears empty. One that is there already is never taken from a live holder: it
// is taken over only when it is stale, that is when it names a process that
// does not exist on this host, or when it is older than max_age (binkd calls
// such flags old and removes them the same way; after that long a live id is
// more likely a recycled one than our holder). A flag whose text names no
// process (being written this moment, or another program's format) counts as
// live until max_age.
//
// What can go wrong: two programs that find the same stale flag at once. The
// old file is first renamed aside and checked to be the very file that was
// judged stale (same inode, size, time and text); a fresh flag caught instead
// is put back. On release the flag is removed only while it is still our file.
// A flag that is a symbolic link is never read nor taken over (kLink): the
// mailer's user could point it at any file.
//
// A killed holder leaves its flag, and perhaps the file it was writing one
// under (".x.bsy.<pid>") or a stale flag it had put aside ("x.bsy.<pid>.stale").
// A run removes them all at its start (remove_dead_flag, busy_leftover_pid),
// so that the mailer, which does not call a link while its flag is there,
// is not kept from the link until someone happens to need it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "support/platform.h"

namespace ulvane::bso {

enum class LockStatus {
  kTaken,   // we hold the flag now
  kBusy,    // a live holder has it
  kLink,    // the flag is a symbolic link, left alone
  kFailed,  // the flag could not be made or read; error() tells why
};

// A flag as found on disk: the start of its text, and its file's status.
struct BusyFlag {
  std::string text;
  platform::FileStatus status;
};

class BusyLock {
 public:
  static constexpr std::time_t kDefaultMaxAge = 12 * 60 * 60;

  BusyLock() = default;
  ~BusyLock() { release(); }
  BusyLock(const BusyLock&) = delete;
  BusyLock& operator=(const BusyLock&) = delete;
  BusyLock(BusyLock&& other) noexcept;
  BusyLock& operator=(BusyLock&& other) noexcept;

  // Takes the flag at path (see bso::busy_name); the directory must exist.
  // max_age 0: age alone never makes a flag stale.
  [[nodiscard]] LockStatus acquire(const std::string& path, std::time_t max_age = kDefaultMaxAge);
  // Removes the flag when we hold it; nothing otherwise.
  void release();

  bool held() const { return held_; }
  const std::string& path() const { return path_; }
  // After kFailed: the errno of the failing call.
  int error() const { return error_; }
  // After kTaken: true when a stale flag was removed to take it.
  bool took_stale() const { return took_stale_; }

 private:
  LockStatus create();

  std::string path_;
  BusyFlag mine_;  // the flag as we made it
  bool held_ = false;
  bool took_stale_ = false;
  int error_ = 0;
};

// The process id in the text of a flag, or 0 when it names none: optional
// blanks, then decimal digits ending at a blank, a line end or the text's end.
int busy_flag_pid(const char* text, size_t size);

// Removes the flag at path when a holder like ours left it and is gone: a
// regular file whose text is exactly a process id and a line feed, naming a
// process that does not exist. Flags of live holders, of other formats, and
// symbolic links stay. True when it was removed.
[[nodiscard]] bool remove_dead_flag(const std::string& path);

// Of a name BusyLock gives a file beside a flag (see above): the process id
// it holds; 0 for any other name.
int busy_leftover_pid(std::string_view name);

}  // namespace ulvane::bso
