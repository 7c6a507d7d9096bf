#include "outbound/outbound_packets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/open_areas.h"
#include "config/setup.h"
#include "packet/packet_format.h"
#include "support/buffered_file.h"
#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

namespace {

PacketHeader outbound_header(const Setup& setup, const FidoAddress& link) {
  // The link's password as configured; packets to other links keep a 0 field.
  const LinkPassword* password = setup.password_for(link);
  return our_packet_header(setup.main_address, link, platform::local_time(platform::now()),
                           password ? password->password : nullptr);
}

// Reads a file byte by byte through a block buffer.
class FileBytes {
 public:
  FileBytes(int fd, uint64_t offset) : fd_(fd), offset_(offset) {}
  // The next byte, or -1 at the end of the file (or when reading fails).
  int next() {
    if (at_ == size_ && !refill()) return -1;
    return buffer_[at_++];
  }
  // Moves past the next NUL byte; false when the file ends before one.
  bool skip_past_nul() {
    for (;;) {
      if (at_ == size_ && !refill()) return false;
      const void* nul = std::memchr(buffer_ + at_, 0, size_ - at_);
      if (nul) {
        at_ = static_cast<size_t>(static_cast<const unsigned char*>(nul) - buffer_) + 1;
        return true;
      }
      at_ = size_;
    }
  }
  // Up to n of the next bytes (n far below the buffer's size), without moving
  // past them; fewer at the end of the file.
  std::string_view peek(size_t n) {
    if (size_ - at_ < n) {
      std::memmove(buffer_, buffer_ + at_, size_ - at_);
      offset_ += at_;
      size_ -= at_;
      at_ = 0;
      while (size_ < n) {
        int64_t got = platform::read_at_most(fd_, offset_ + size_, buffer_ + size_, sizeof buffer_ - size_);
        if (got <= 0) break;
        size_ += static_cast<size_t>(got);
      }
    }
    return std::string_view(reinterpret_cast<const char*>(buffer_ + at_), std::min(n, size_ - at_));
  }
  void skip(size_t n) { at_ += n; }
  // Offset of the byte that next() returns next.
  uint64_t offset() const { return offset_ + at_; }

 private:
  int fd_;
  uint64_t offset_;  // of buffer_[0]
  unsigned char buffer_[16384];
  size_t size_ = 0;
  size_t at_ = 0;

  bool refill() {
    offset_ += size_;
    at_ = 0;
    int64_t n = platform::read_at_most(fd_, offset_, buffer_, sizeof buffer_);
    size_ = n > 0 ? static_cast<size_t>(n) : 0;
    return size_ > 0;
  }
};

// Where a reader of a packet stops: it reads messages from behind the header
// (the type word 2, 12 bytes of numbers, then five NUL-terminated texts: date,
// to, from, subject, text) up to the first terminator or anything that is not
// a message. A commit that was cut short (a crash, a full disk) leaves bytes
// behind the terminator.
struct PacketEnd {
  enum Kind {
    kFileEnd,     // the file ends between or within messages: not terminated
    kTerminator,  // a terminator at `terminator`; bytes may follow it
    kNotMessage,  // a type word other than 2
  } kind = kFileEnd;
  uint64_t terminator = 0;
  bool trailing = false;  // bytes follow the terminator
};

PacketEnd walk_packet(int fd) {
  FileBytes bytes(fd, kPacketHeaderSize);
  PacketEnd end;
  for (;;) {
    uint64_t at = bytes.offset();
    int low = bytes.next();
    int high = low < 0 ? -1 : bytes.next();
    if (high < 0) return end;
    int type = low | (high << 8);
    if (type == 0) {
      end.kind = PacketEnd::kTerminator;
      end.terminator = at;
      end.trailing = bytes.next() >= 0;
      return end;
    }
    if (type != 2) {
      end.kind = PacketEnd::kNotMessage;
      return end;
    }
    for (int i = 0; i < 12; ++i) {
      if (bytes.next() < 0) return end;
    }
    for (int field = 0; field < 5; ++field) {
      uint64_t start = bytes.offset();
      if (!bytes.skip_past_nul()) return end;
      if (field == 0) {
        std::string_view after = bytes.peek(kDateFieldSize);
        int padding = date_padding(bytes.offset() - start - 1, after.data(), after.size());
        if (padding > 0) bytes.skip(static_cast<size_t>(padding));
      }
    }
  }
}

// Whether a reader of the packet reads it to the end of the file. Messages
// appended behind bytes that follow a terminator would never be read. A file
// that ends within a message (cut short before it was terminated) counts as
// read to its end: the new messages follow its last byte.
bool read_to_file_end(int fd) {
  PacketEnd end = walk_packet(fd);
  return end.kind == PacketEnd::kFileEnd || (end.kind == PacketEnd::kTerminator && !end.trailing);
}

// The header of the packet in fd; false when the file is shorter than one.
bool read_header(int fd, PacketHeader& h) {
  unsigned char bytes[kPacketHeaderSize];
  if (platform::read_at(fd, 0, bytes, sizeof bytes) != static_cast<int64_t>(sizeof bytes)) return false;
  decode_packet_header(bytes, h);
  return true;
}

bool is_from(const PacketHeader& h, const FidoAddress& me) {
  return h.orig_zone == me.zone && h.orig_net == me.net && h.orig_node == me.node && h.orig_point == me.point;
}

// An existing file is appended to only when it is a packet from this system to
// the same link; anything else would hand this link's mail to another system.
// A packet with bytes behind its end is left alone as well.
bool is_packet_for(const Setup& setup, int fd, const FidoAddress& link) {
  PacketHeader h;
  if (!read_header(fd, h)) return false;
  bool ours = h.dest_zone == link.zone && h.dest_net == link.net && h.dest_node == link.node &&
              h.dest_point == link.point && is_from(h, setup.main_address);
  return ours && read_to_file_end(fd);
}

// Every name of one second is tried once before giving up.
constexpr int kNameAttempts = 256;

// Names this program gives its packets: the file-name part of the outbound
// text, eight upper-case hexadecimal digits and ".PKT".
bool is_outbound_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 12 || name.substr(0, prefix.size()) != prefix) return false;
  std::string_view number = name.substr(prefix.size(), 8);
  for (char c : number) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return name.substr(prefix.size() + 8) == ".PKT";
}

// An own packet with bytes behind its terminator is cut back to the
// terminator. A packet of another system, one that another process is writing
// (it holds the lock) and one without a terminator are left as they are.
void cut_back(const Setup& setup, const std::string& path) {
  int fd = platform::open_file(path.c_str(), platform::FileOpen::kReadWrite, nullptr, platform::Links::kRefuse);
  if (fd < 0) return;  // sent and removed meanwhile, or not ours to change
  PacketHeader h;
  if (platform::try_lock_exclusive(fd) == platform::LockState::kTaken && read_header(fd, h) &&
      is_from(h, setup.main_address)) {
    PacketEnd end = walk_packet(fd);
    int64_t size = platform::file_size(fd);
    uint64_t keep = end.terminator + 2;
    if (end.kind == PacketEnd::kTerminator && end.trailing && size > static_cast<int64_t>(keep)) {
      errno = 0;
      if (platform::truncate_file(fd, keep)) {
        post_message(code::ULV011, path.c_str(), static_cast<unsigned long>(static_cast<uint64_t>(size) - keep));
      } else {
        int e = errno;
        post_message(code::EFL005, path.c_str(), e, std::strerror(e));
      }
      // Reported, and the run goes on: such a packet is never appended to.
      flush_message();
    }
  }
  platform::close_file(fd);
}

}  // namespace

Outbound::Outbound(const Setup& setup)
    : setup_(setup), packets_(std::make_unique<OutboundPacket[]>(setup.links.size())), count_(setup.links.size()) {
  for (size_t i = 0; i < count_; ++i) packets_[i].link = setup.links[i];
}

int Outbound::slot_of(const FidoAddress& link) const {
  for (size_t i = 0; i < count_; ++i) {
    if (same_address(packets_[i].link, link)) return static_cast<int>(i);
  }
  return -1;
}

const FixedText<80>& Outbound::next_name() {
  std::tm t = platform::local_time(platform::now());
  uint32_t seconds = static_cast<uint32_t>(((t.tm_yday * 24 + t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec);
  uint32_t counter = static_cast<uint32_t>(name_counter_) & 0xFF;
  uint32_t value = seconds * 256u + counter;
  name_counter_ = to_platform_int((counter + 1) & 0xFF);
  char number[16];
  std::snprintf(number, sizeof number, "%.8lX.PKT", static_cast<unsigned long>(value));
  name_.assign(setup_.outbound_directory.view());
  name_.append(number);
  return name_;
}

OutboundPacket* Outbound::packet_for(size_t slot) {
  OutboundPacket& packet = packets_[slot];
  if (!packet.is_open) open(packet);
  return packet.is_open ? &packet : nullptr;
}

void Outbound::open(OutboundPacket& packet) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const char* name = next_name().c_str();
    packet.packet_path.assign(name);
    if (file_exists(name)) {
      // A packet that another process is writing is passed over like one of
      // another link: appending would overwrite what it writes behind its end.
      PacketFile::Append opened = packet.packet_file.open_append(
          name, [&](int fd) { return is_packet_for(setup_, fd, packet.link); });
      if (opened == PacketFile::Append::kFailed) return;
      if (opened != PacketFile::Append::kOpen) continue;
    } else {
      unsigned char header[kPacketHeaderSize];
      encode_packet_header(outbound_header(setup_, packet.link), header);
      bool exists = false;
      if (!packet.packet_file.create(name, header, sizeof header, exists)) {
        if (exists) continue;  // made meanwhile by someone else
        return;
      }
    }
    packet.is_open = true;
    return;
  }
  post_message(code::EFL001, name_.c_str(), "wb", EEXIST, std::strerror(EEXIST));
}

void Outbound::commit() {
  for (size_t i = 0; i < count_; ++i) {
    if (packets_[i].is_open) packets_[i].packet_file.commit();
  }
  if (error_flag) return;
  // Everything written so far, bases included, survives a power failure
  // before the caller lets go of its source: one sync pass per commit.
  const char* path = "";
  errno = 0;
  if (!platform::sync_written_files(&path)) {
    int e = errno;
    post_message(code::EFL012, path, e, std::strerror(e));
  }
}

void Outbound::close() {
  for (size_t i = 0; i < count_; ++i) {
    OutboundPacket& packet = packets_[i];
    if (!packet.is_open) continue;
    packet.is_open = false;
    packet.packet_file.close();
  }
}

namespace {

// The outbound text as its directory ("" or ending in "/") and the start of
// the packets' names.
struct OutboundText {
  std::string directory;
  std::string_view prefix;
};

OutboundText split_outbound_text(const Setup& setup) {
  std::string_view text = setup.outbound_directory.view();
  size_t slash = text.rfind('/');
  size_t directory_size = slash == std::string_view::npos ? 0 : slash + 1;
  return OutboundText{std::string(text.substr(0, directory_size)), text.substr(directory_size)};
}

// ".<packet name>.new", as PacketFile::create names a packet being made.
bool is_packet_stub(std::string_view name, std::string_view prefix) {
  return name.size() > 5 && name.front() == '.' && name.ends_with(".new") &&
         is_outbound_name(name.substr(1, name.size() - 5), prefix);
}

}  // namespace

std::vector<std::string> outbound_packet_paths(const Setup& setup) {
  OutboundText out = split_outbound_text(setup);
  std::vector<std::string> paths;
  // Regular files only: a symbolic link could point the run at any file.
  for (const platform::DirectoryEntry& e : platform::list_directory(out.directory)) {
    if (e.kind == platform::EntryKind::kRegular && is_outbound_name(e.name, out.prefix)) {
      paths.push_back(out.directory + e.name);
    }
  }
  return paths;
}

int remove_packet_stubs(const Setup& setup) {
  OutboundText out = split_outbound_text(setup);
  int removed = 0;
  for (const platform::DirectoryEntry& e : platform::list_directory(out.directory)) {
    std::string path = out.directory + e.name;
    if (is_packet_stub(e.name, out.prefix)) {
      removed += platform::unlink_file(path.c_str());
    } else if (e.kind == platform::EntryKind::kLink && is_outbound_name(e.name, out.prefix)) {
      post_message(code::BSO013, path.c_str());
      flush_message();
    }
  }
  return removed;
}

void cut_back_outbound_packets(const Setup& setup) {
  for (const std::string& path : outbound_packet_paths(setup)) cut_back(setup, path);
}

const std::vector<int16_t>& link_slots(OpenAreas& areas, const Outbound& outbound, const Area& area) {
  AreaState& state = areas[area];
  if (!state.link_slots_known) {
    state.link_slots.clear();
    for (const FidoAddress& link : area.links) state.link_slots.push_back(static_cast<int16_t>(outbound.slot_of(link)));
    state.link_slots_known = true;
  }
  return state.link_slots;
}

bool report_unrouted(const FidoAddress& destination) {
  if (error_flag) return true;
  post_message(code::MLP026, destination.zone, destination.net, destination.node, destination.point);
  flush_message();
  return false;
}

}  // namespace ulvane
