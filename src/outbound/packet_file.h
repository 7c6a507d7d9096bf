// PacketFile: an outbound packet on disk that is a complete packet at every
// moment, so that a run killed at any point leaves packets a mailer can send.
//
// The file always ends with the two-byte terminator at committed_end. Messages
// are staged in memory; staged bytes that do not fit are written beyond the
// terminator (invisible to readers). A commit writes the rest and a new
// terminator behind it, and only then overwrites the old terminator with the
// first two bytes of the new data: until that last two-byte write the packet
// ends where it ended before.
//
// While open, the file holds an exclusive flock, so that no other run appends
// to a packet that is being written (its spilled bytes and terminator would be
// overwritten).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "support/fixed_text.h"

namespace ulvane {

class PacketFile {
 public:
  static constexpr size_t kStageSize = 16384;

  PacketFile() = default;
  // Without close(), what was not committed stays behind the terminator, as
  // after a kill: the packet ends where its last commit ended it.
  ~PacketFile();
  // One descriptor and one lock per packet: a copy would close it twice.
  PacketFile(const PacketFile&) = delete;
  PacketFile& operator=(const PacketFile&) = delete;

  // Creates name with header and terminator, never over a file made
  // meanwhile; the name appears only once both are written and the lock is
  // held. Returns false with EFL002, EFL001, ESL001 or EFL005 pending; exists
  // is set when the name was taken already (nothing posted).
  bool create(const char* name, const unsigned char* header, size_t header_size, bool& exists);

  enum class Append { kOpen, kInUse, kRefused, kFailed };
  // Opens an existing packet to append: new messages replace its terminator
  // when its last two bytes are 0, and follow its last byte otherwise.
  // kInUse: another process holds the packet's lock. kRefused: accept, asked
  // under the lock before anything is written, said no, or the file is gone
  // or a symbolic link (never followed).
  // Both post nothing and leave the file as it was. kFailed: EFL002, EFL001
  // or ESL001 pending.
  Append open_append(const char* name, const std::function<bool(int fd)>& accept = {});
  // Stages bytes of the message being written; EFL005 when spilling fails.
  void write(const void* bytes, size_t size);
  [[gnu::format(printf, 2, 3)]] void print(const char* format, ...);
  // Makes every staged byte part of the packet; EFL005 on failure.
  bool commit();
  // Commits and closes; EFL004 when closing fails.
  void close();

  bool is_open() const { return fd_ >= 0; }
  const char* name() const { return name_.c_str(); }
  uint64_t committed_end() const { return committed_end_; }

 private:
  bool open_common(const char* name);
  bool write_at(const void* bytes, size_t size, uint64_t offset);
  bool spill();

  FixedText<80> name_;
  int fd_ = -1;
  uint64_t committed_end_ = 0;  // offset of the terminator
  uint64_t pending_ = 0;        // uncommitted bytes, spilled or staged
  uint64_t spilled_ = 0;        // of those, already written behind the terminator
  unsigned char head_[2] = {0, 0};  // first two uncommitted bytes, written last
  unsigned char* stage_ = nullptr;
  size_t staged_ = 0;
};

}  // namespace ulvane
