#include "outbound/packet_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/memory.h"
#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

namespace {
const unsigned char kTerminator[2] = {0, 0};
}

bool PacketFile::open_common(const char* name) {
  if (std::strlen(name) > decltype(name_)::kCapacity) {
    post_message(code::EFL002, name);
    return false;
  }
  if (!stage_) {
    // Two bytes more than a stage, so a commit can send the terminator along.
    stage_ = static_cast<unsigned char*>(allocate(kStageSize + 2));
    if (!stage_) return false;
  }
  name_.assign(name);
  staged_ = 0;
  spilled_ = 0;
  pending_ = 0;
  return true;
}

// The packet is written under a name beginning with "." in the same directory
// and takes its own name only with its header and terminator in place, so a
// run killed in between never leaves an empty or headless packet for a mailer.
// Such a leftover (or another program's file of either name) makes the name
// count as taken.
bool PacketFile::create(const char* name, const unsigned char* header, size_t header_size,
                        bool& exists) {
  exists = false;
  if (!open_common(name)) return false;
  const char* slash = std::strrchr(name, '/');
  size_t directory = slash ? static_cast<size_t>(slash - name) + 1 : 0;
  FixedText<96> staging;  // the name is at most 79 characters
  staging.assign(std::string_view(name, directory));
  staging.append(".");
  staging.append(name + directory);
  staging.append(".new");
  errno = 0;
  platform::FileError error = platform::FileError::kNone;
  fd_ = platform::open_file(staging.c_str(), platform::FileOpen::kCreateNew, &error);
  if (fd_ < 0) {
    int e = errno;
    if (error == platform::FileError::kExists) {
      exists = true;
      return false;
    }
    post_message(code::EFL001, name, "wb", e, std::strerror(e));
    return false;
  }
  // Locked before the name appears, so no other run ever appends to it while
  // it is being written.
  bool ok = true;
  errno = 0;
  platform::LockState lock = platform::try_lock_exclusive(fd_);
  if (lock == platform::LockState::kBusy) {
    exists = true;
    ok = false;
  } else if (lock == platform::LockState::kFailed) {
    int e = errno;
    post_message(code::EFL001, name, "wb", e, std::strerror(e));
    ok = false;
  }
  unsigned char start[64];
  std::memcpy(start, header, header_size);
  std::memcpy(start + header_size, kTerminator, 2);
  committed_end_ = header_size;
  if (ok) ok = write_at(start, header_size + 2, 0);
  if (ok) {
    errno = 0;
    // Never over a file made meanwhile by someone else.
    if (platform::rename_no_replace(staging.c_str(), name) != 0) {
      int e = errno;
      if (e == EEXIST) {
        exists = true;
      } else {
        post_message(code::EFL001, name, "wb", e, std::strerror(e));
      }
      ok = false;
    }
  }
  if (!ok) {
    platform::unlink_file(staging.c_str());
    platform::close_file(fd_);
    fd_ = -1;
  }
  return ok;
}

PacketFile::Append PacketFile::open_append(const char* name, const std::function<bool(int fd)>& accept) {
  if (!open_common(name)) return Append::kFailed;
  errno = 0;
  platform::FileError error = platform::FileError::kNone;
  fd_ = platform::open_file(name, platform::FileOpen::kReadWrite, &error, platform::Links::kRefuse);
  if (fd_ < 0) {
    int e = errno;
    // Sent and removed by the mailer since it was seen, or a symbolic link
    // that might point anywhere: not ours to append to.
    if (error == platform::FileError::kMissing || error == platform::FileError::kLink) return Append::kRefused;
    post_message(code::EFL001, name, "r+b", e, std::strerror(e));
    return Append::kFailed;
  }
  // Looked at only under the lock: a writer killed a moment ago may have left
  // bytes behind the terminator.
  Append result = Append::kOpen;
  errno = 0;
  switch (platform::try_lock_exclusive(fd_)) {
    case platform::LockState::kTaken:
      if (accept && !accept(fd_)) result = Append::kRefused;
      break;
    case platform::LockState::kBusy: result = Append::kInUse; break;
    case platform::LockState::kFailed: {
      int e = errno;
      post_message(code::EFL001, name, "r+b", e, std::strerror(e));
      result = Append::kFailed;
      break;
    }
  }
  if (result != Append::kOpen) {
    platform::close_file(fd_);
    fd_ = -1;
    return result;
  }
  int64_t size = platform::file_size(fd_);
  unsigned char last[2] = {1, 1};
  if (size >= 2) platform::read_at(fd_, static_cast<uint64_t>(size - 2), last, 2);
  // Replace the terminator only where there is one: the last message of a
  // packet cut short must not be overwritten.
  bool terminated = size >= 2 && last[0] == 0 && last[1] == 0;
  committed_end_ = static_cast<uint64_t>(size < 0 ? 0 : size) - (terminated ? 2 : 0);
  if (!terminated) write_at(kTerminator, 2, committed_end_);
  return Append::kOpen;
}

bool PacketFile::write_at(const void* bytes, size_t size, uint64_t offset) {
  errno = 0;
  if (!platform::write_at(fd_, offset, bytes, size)) {
    int e = errno;
    post_message(code::EFL005, name_.c_str(), e, std::strerror(e));
    return false;
  }
  return true;
}

// Sends the staged bytes behind the terminator, keeping the first two bytes of
// the uncommitted data back for the commit.
bool PacketFile::spill() {
  size_t skip = 0;
  while (spilled_ + skip < 2 && skip < staged_) {
    head_[spilled_ + skip] = stage_[skip];
    ++skip;
  }
  bool ok = true;
  if (staged_ > skip) ok = write_at(stage_ + skip, staged_ - skip, committed_end_ + spilled_ + skip);
  spilled_ += staged_;
  staged_ = 0;
  return ok;
}

void PacketFile::write(const void* bytes, size_t size) {
  if (fd_ < 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    if (staged_ == kStageSize) spill();
    size_t n = kStageSize - staged_;
    if (n > size) n = size;
    std::memcpy(stage_ + staged_, p, n);
    staged_ += n;
    pending_ += n;
    p += n;
    size -= n;
  }
}

void PacketFile::print(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  write(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

bool PacketFile::commit() {
  if (fd_ < 0 || pending_ == 0) return true;
  // Everything but the first two bytes goes behind the old terminator, with a
  // new terminator at its end.
  std::memcpy(stage_ + staged_, kTerminator, 2);
  staged_ += 2;
  bool ok = spill();
  size_t head_size = pending_ < 2 ? static_cast<size_t>(pending_) : 2;
  if (ok) ok = write_at(head_, head_size, committed_end_);
  if (ok) committed_end_ += pending_;
  pending_ = 0;
  spilled_ = 0;
  return ok;
}

PacketFile::~PacketFile() {
  if (fd_ >= 0) platform::close_file(fd_);
  release(stage_);
}

void PacketFile::close() {
  if (fd_ < 0) return;
  commit();
  errno = 0;
  platform::close_file(fd_);
  fd_ = -1;
}

}  // namespace ulvane
