#include "run/run_lock.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/fixed_text.h"
#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

// Two runs would toss the same packets and take the same outbound names. The
// lock file lies where the outbound packets lie and stays; the kernel drops
// the lock when the process ends, however it ends.
int take_run_lock(const Settings& settings) {
  std::string_view outbound = settings.outbound_directory.view();
  size_t slash = outbound.rfind('/');
  FixedText<80> path;  // the directory text is at most 67 characters
  path.assign(outbound.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  path.append("ulvane.lck");
  errno = 0;
  int fd = platform::open_lock_file(path.c_str());
  if (fd < 0) {
    int e = errno;
    post_message(code::EFL001, path.c_str(), "a", e, std::strerror(e));
    return -1;
  }
  // Polled, so that the wait ends when it should however long the other run takes.
  const int64_t deadline = platform::monotonic_milliseconds() + settings.lock_wait * 1000;
  for (;;) {
    errno = 0;
    platform::LockState state = platform::try_lock_exclusive(fd);
    if (state == platform::LockState::kTaken) return fd;
    if (state == platform::LockState::kFailed) {
      int e = errno;
      post_message(code::EFL001, path.c_str(), "a", e, std::strerror(e));
      break;
    }
    int64_t left = deadline - platform::monotonic_milliseconds();
    if (left <= 0) {
      post_message(code::ULV010, path.c_str(), static_cast<long>(settings.lock_wait));
      break;
    }
    platform::sleep_milliseconds(static_cast<long>(left < 100 ? left : 100));
  }
  platform::close_file(fd);
  return -1;
}

}  // namespace ulvane
