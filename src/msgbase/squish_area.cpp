// Squish bases: the per-area operations of the kit on the .sqd and .sqi files.
//
// Other programs add, read and delete messages in the same base at the same
// time, so nothing of the base is cached beyond the last header seen: every
// change takes the lock on the first byte of the .sqd, re-reads the base
// header, makes its change on what is on disk and writes the header back.
// The header is the commit point: a new frame and its index entry are written
// before the header counts them, so a failed or interrupted write leaves the
// base as it was. Index entries are read one at a time where needed; the
// index is never held in memory. Opening a message reads its index entry and
// then its frame header, stored header, control information and the start of
// its text in one request, and reading serves from that block.
//
// Nothing read from the files is trusted: the header's message count and end
// of the used file are checked against the real sizes of the index and the
// data file whenever the header is read, every offset is checked against the
// used file before it is read or written, chains are walked with a step limit,
// and lengths are checked against each other before anything is copied.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "msgbase/area_ops.h"
#include "msgbase/message_block.h"
#include "msgbase/squish_format.h"
#include "support/little_endian.h"
#include "support/platform.h"

namespace ulvane::msgapi {
namespace {

constexpr uint32_t kBaseHeaderLength = SquishBaseHeader::kEncodedLength;
constexpr uint32_t kFrameHeaderLength = SquishFrameHeader::kEncodedLength;
constexpr uint32_t kStoredHeaderLength = MsgHeader::kEncodedLength;
constexpr uint32_t kIndexEntryLength = SquishIndexEntry::kEncodedLength;

struct SquishArea {
  int data_fd = -1;
  int index_fd = -1;
  bool writable = true;
  SquishBaseHeader header;  // as last read from or written to the disk
  // The bytes of this handle's last header write: when the disk still holds
  // them, nobody changed the base since, and the last frame need not be
  // checked again.
  unsigned char written[kBaseHeaderLength] = {};
  bool written_valid = false;
  bool high_water_pending = false;
  uint32_t high_water_umsgid = 0;
};

struct SquishMessage {
  uint32_t number = 0;  // 0 until the first write of a created message
  uint32_t frame = 0;
  SquishFrameHeader frame_header;
  unsigned char stored_header[kStoredHeaderLength] = {};
  uint32_t index_hash = 0;
  uint32_t uid = 0;            // created messages: the UMSGID given
  uint32_t declared_text = 0;  // created messages: text bytes the frame holds
  uint32_t text_written = 0;
  MessageBlock block;  // opened messages: the frame's first bytes
};

SquishArea& area_of(AreaHandle* area) { return *static_cast<SquishArea*>(area->impl); }
SquishMessage& message_of(MessageHandle* message) { return *static_cast<SquishMessage*>(message->impl); }

// Holds the base lock for one update.
class BaseLock {
 public:
  explicit BaseLock(int fd) : fd_(fd), held_(platform::lock_first_byte(fd)) {}
  ~BaseLock() {
    if (held_) platform::unlock_first_byte(fd_);
  }
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

bool write_bytes(int fd, uint64_t offset, const void* data, size_t size) {
  return platform::write_at(fd, offset, data, size) || fail(4);
}

bool write_word(int fd, uint64_t offset, uint32_t value) {
  unsigned char bytes[4];
  le::put32(bytes, value);
  return write_bytes(fd, offset, bytes, sizeof bytes);
}

// Reads the base header; 2 when short or when the files are too short for its
// count and end, 6 when it is not a header this kit can keep up to date.
bool read_base_header(const SquishArea& a, SquishBaseHeader* h, unsigned char raw[kBaseHeaderLength]) {
  if (platform::read_at(a.data_fd, 0, raw, kBaseHeaderLength) != kBaseHeaderLength) return fail(2);
  decode_base_header(raw, h);
  if (h->length != kBaseHeaderLength || h->frame_header_size != kFrameHeaderLength ||
      h->end_offset < kBaseHeaderLength) {
    return fail(6);
  }
  // Sized after the header is read: a writer grows the files before its header
  // counts what it added, so a sound base never fails this.
  int64_t data_size = platform::file_size(a.data_fd);
  int64_t index_size = platform::file_size(a.index_fd);
  if (data_size < 0 || index_size < 0 ||
      !header_within_files(*h, static_cast<uint64_t>(data_size), static_cast<uint64_t>(index_size))) {
    return fail(2);
  }
  return true;
}

bool refresh_header(SquishArea& a) {
  unsigned char raw[kBaseHeaderLength];
  SquishBaseHeader h;
  if (!read_base_header(a, &h, raw)) return false;
  a.header = h;
  return true;
}

bool write_base_header(SquishArea& a, const SquishBaseHeader& h) {
  unsigned char raw[kBaseHeaderLength];
  encode_base_header(h, raw);
  if (!write_bytes(a.data_fd, 0, raw, sizeof raw)) {
    a.written_valid = false;
    return false;
  }
  std::memcpy(a.written, raw, sizeof raw);
  a.written_valid = true;
  a.header = h;
  return true;
}

// A frame header lies inside the used part of the file.
bool frame_in_file(const SquishBaseHeader& h, uint32_t offset) {
  return offset >= kBaseHeaderLength && uint64_t{offset} + kFrameHeaderLength <= h.end_offset;
}

bool read_frame_header(const SquishArea& a, uint32_t offset, SquishFrameHeader* f) {
  unsigned char raw[kFrameHeaderLength];
  if (platform::read_at(a.data_fd, offset, raw, sizeof raw) != kFrameHeaderLength) return fail(2);
  decode_frame_header(raw, f);
  return f->id == kFrameId || fail(2);
}

// A message frame whose lengths agree with each other.
bool message_frame_sound(const SquishFrameHeader& f) {
  return f.frame_type == kFrameMessage &&
         uint64_t{kStoredHeaderLength} + f.control_length <= f.message_length &&
         f.message_length <= f.frame_length;
}

// A free frame at offset, inside the used file, whose previous link is
// expected_prev.
bool read_free_frame(const SquishArea& a, const SquishBaseHeader& h, uint32_t offset,
                     uint32_t expected_prev, SquishFrameHeader* f) {
  if (!frame_in_file(h, offset)) return fail(6);
  if (!read_frame_header(a, offset, f)) return false;
  if (f->frame_type != kFrameFree || f->prev != expected_prev ||
      uint64_t{offset} + kFrameHeaderLength + f->frame_length > h.end_offset) {
    return fail(6);
  }
  return true;
}

bool read_index_entry(const SquishArea& a, uint32_t number, SquishIndexEntry* e) {
  unsigned char raw[kIndexEntryLength];
  uint64_t offset = uint64_t{number - 1} * kIndexEntryLength;
  if (platform::read_at(a.index_fd, offset, raw, sizeof raw) != kIndexEntryLength) return fail(2);
  decode_index_entry(raw, e);
  return true;
}

uint32_t index_hash(const MsgHeader& header) {
  return name_hash(header.to.c_str()) | ((header.attr & attr::Received) ? kIndexReceivedBit : 0);
}

// Where a new frame goes. A frame taken from the free chain is unlinked only
// after its data is written (see unlink_free_frame).
struct FrameChoice {
  uint32_t offset = 0;
  uint32_t length = 0;
  bool reused = false;
  uint32_t free_prev = 0;  // neighbours in the free chain of a reused frame
  uint32_t free_next = 0;
};

// Walks the free chain for a frame of at least need bytes, merging into each
// frame the free frames that follow it directly in the file and next in the
// chain. A merge that still falls short is written back, so the chain stays
// valid. The walk is limited to the number of frame headers the used file can
// hold, so a chain in a loop ends in error 6.
bool choose_frame(SquishArea& a, SquishBaseHeader& h, uint32_t need, FrameChoice* choice) {
  // Every frame is read at most twice (as a neighbour, then as the current one).
  uint64_t steps_left = 2 * ((uint64_t{h.end_offset} - kBaseHeaderLength) / kFrameHeaderLength + 1);
  uint32_t prev = 0;
  uint32_t current = h.first_free;
  if (current == 0 && h.last_free != 0) return fail(6);
  while (current != 0) {
    if (steps_left-- == 0) return fail(6);
    SquishFrameHeader frame;
    if (!read_free_frame(a, h, current, prev, &frame)) return false;
    // The chain behind the frame; validated before anything points into it.
    uint32_t group_last = current;
    SquishFrameHeader after;
    bool merged = false;
    while (frame.next != 0) {
      if (steps_left-- == 0) return fail(6);
      if (!read_free_frame(a, h, frame.next, group_last, &after)) return false;
      bool adjacent = uint64_t{current} + kFrameHeaderLength + frame.frame_length == frame.next;
      if (frame.frame_length >= need || !adjacent) break;
      group_last = frame.next;
      frame.frame_length += kFrameHeaderLength + after.frame_length;  // bounded by end_offset
      frame.next = after.next;
      merged = true;
    }
    if (frame.frame_length >= need) {
      choice->offset = current;
      choice->length = frame.frame_length;
      choice->reused = true;
      choice->free_prev = prev;
      choice->free_next = frame.next;
      return true;
    }
    if (merged) {
      unsigned char raw[kFrameHeaderLength];
      encode_frame_header(frame, raw);
      if (!write_bytes(a.data_fd, current, raw, sizeof raw)) return false;
      if (frame.next != 0) {
        if (!write_word(a.data_fd, uint64_t{frame.next} + 8, current)) return false;
      } else {
        h.last_free = current;
      }
    }
    prev = current;
    current = frame.next;
  }
  if (prev != h.last_free) return fail(6);
  uint64_t end = uint64_t{h.end_offset} + kFrameHeaderLength + need;
  if (end > UINT32_MAX) return fail(6);
  choice->offset = h.end_offset;
  choice->length = need;
  choice->reused = false;
  return true;
}

bool unlink_free_frame(SquishArea& a, SquishBaseHeader& h, const FrameChoice& c) {
  if (c.free_prev != 0) {
    if (!write_word(a.data_fd, uint64_t{c.free_prev} + 4, c.free_next)) return false;
  } else {
    h.first_free = c.free_next;
  }
  if (c.free_next != 0) {
    if (!write_word(a.data_fd, uint64_t{c.free_next} + 8, c.free_prev)) return false;
  } else {
    h.last_free = c.free_prev;
  }
  return true;
}

// Zeros for the part of a frame's declared text that has not come yet.
bool write_zeros(int fd, uint64_t offset, uint64_t count) {
  static const unsigned char zeros[4096] = {};
  while (count > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
    if (!write_bytes(fd, offset, zeros, n)) return false;
    offset += n;
    count -= n;
  }
  return true;
}

// The frame header, the stored header, the control information and the first
// stretch of text in one write. When more text is to follow, the frame is
// filled out now, so that it is complete whatever comes of the further
// stretches: a fresh frame gets its last byte (the rest reads as zeros), a
// reused one its whole remainder, over what the old message left there.
bool write_frame(SquishArea& a, const FrameChoice& choice, const WriteRequest& r,
                 const unsigned char* frame_raw, const unsigned char* header_raw) {
  platform::ConstBytes parts[] = {{frame_raw, kFrameHeaderLength},
                                  {header_raw, kStoredHeaderLength},
                                  {r.control, r.control_length},
                                  {r.text, r.text_length}};
  if (!platform::write_at(a.data_fd, choice.offset, parts, 4)) return fail(4);
  if (r.text_length == r.total_length) return true;
  uint64_t text_start = uint64_t{choice.offset} + kFrameHeaderLength + kStoredHeaderLength + r.control_length;
  if (choice.reused) return write_zeros(a.data_fd, text_start + r.text_length, r.total_length - r.text_length);
  return write_zeros(a.data_fd, text_start + r.total_length - 1, 1);
}

bool write_new(SquishArea& a, SquishMessage& m, const WriteRequest& r) {
  if (!a.writable) return fail(4);
  uint64_t need = uint64_t{kStoredHeaderLength} + r.control_length + r.total_length;
  if (need > UINT32_MAX - kFrameHeaderLength) return fail(6);

  BaseLock lock(a.data_fd);
  if (!lock.held()) return fail(4);
  unsigned char raw[kBaseHeaderLength];
  SquishBaseHeader h;
  if (!read_base_header(a, &h, raw)) return false;
  bool unchanged = a.written_valid && std::memcmp(raw, a.written, sizeof raw) == 0;
  if (h.message_count == UINT32_MAX) return fail(6);

  // The message chain ends in a message frame that the new one is linked to.
  if (h.last_frame == 0) {
    if (h.message_count != 0 || h.first_frame != 0) return fail(6);
  } else {
    if (!frame_in_file(h, h.last_frame) || h.first_frame == 0) return fail(6);
    if (!unchanged) {
      SquishFrameHeader last;
      if (!read_frame_header(a, h.last_frame, &last)) return false;
      if (last.frame_type != kFrameMessage) return fail(6);
    }
  }

  FrameChoice choice;
  if (!choose_frame(a, h, static_cast<uint32_t>(need), &choice)) return false;

  SquishFrameHeader frame;
  frame.prev = h.last_frame;
  frame.frame_length = choice.length;
  frame.message_length = static_cast<uint32_t>(need);
  frame.control_length = r.control_length;
  unsigned char frame_raw[kFrameHeaderLength];
  encode_frame_header(frame, frame_raw);
  unsigned char header_raw[kStoredHeaderLength];
  encode_header(*r.header, header_raw);

  uint32_t number = h.message_count + 1;
  SquishIndexEntry entry{choice.offset, h.next_umsgid, index_hash(*r.header)};
  unsigned char entry_raw[kIndexEntryLength];
  encode_index_entry(entry, entry_raw);

  // Everything that may grow a file first; then the links; the header last.
  if (!write_frame(a, choice, r, frame_raw, header_raw) ||
      !write_bytes(a.index_fd, uint64_t{number - 1} * kIndexEntryLength, entry_raw, sizeof entry_raw)) {
    // A frame that was to be appended leaves nothing behind the used file.
    if (!choice.reused && platform::file_size(a.data_fd) > int64_t{h.end_offset}) {
      platform::truncate_file(a.data_fd, h.end_offset);
    }
    return false;
  }
  if (choice.reused) {
    if (!unlink_free_frame(a, h, choice)) return false;
  } else {
    h.end_offset = choice.offset + kFrameHeaderLength + choice.length;
  }
  if (h.last_frame != 0) {
    if (!write_word(a.data_fd, uint64_t{h.last_frame} + 4, choice.offset)) return false;
  } else {
    h.first_frame = choice.offset;
  }
  h.last_frame = choice.offset;
  h.message_count += 1;
  h.high_message += 1;
  h.next_umsgid += 1;
  if (!write_base_header(a, h)) return false;

  m.number = number;
  m.uid = entry.umsgid;
  m.frame = choice.offset;
  m.frame_header = frame;
  std::memcpy(m.stored_header, header_raw, sizeof header_raw);
  m.index_hash = entry.hash;
  m.declared_text = r.total_length;
  m.text_written = r.text_length;  // kit.cpp made total_length >= text_length
  return true;
}

bool write_append(SquishArea& a, SquishMessage& m, const WriteRequest& r) {
  if (m.text_written >= m.declared_text) return true;  // the declared total is full: cut
  uint32_t n = std::min(r.text_length, m.declared_text - m.text_written);
  uint64_t offset = uint64_t{m.frame} + kFrameHeaderLength + kStoredHeaderLength +
                    m.frame_header.control_length + m.text_written;
  BaseLock lock(a.data_fd);
  if (!lock.held()) return fail(4);
  if (!write_bytes(a.data_fd, offset, r.text, n)) return false;
  m.text_written += n;
  return true;
}

bool rewrite_header(SquishArea& a, SquishMessage& m, const WriteRequest& r) {
  if (!a.writable) return fail(4);
  unsigned char header_raw[kStoredHeaderLength];
  encode_header(*r.header, header_raw);
  uint32_t hash = index_hash(*r.header);

  BaseLock lock(a.data_fd);
  if (!lock.held()) return fail(4);
  // The frame must still be the message that was opened.
  SquishFrameHeader now;
  if (!read_frame_header(a, m.frame, &now)) return false;
  if (now.frame_type != kFrameMessage || now.message_length != m.frame_header.message_length ||
      now.control_length != m.frame_header.control_length) {
    return fail(6);
  }
  if (!write_bytes(a.data_fd, uint64_t{m.frame} + kFrameHeaderLength, header_raw, sizeof header_raw)) {
    return false;
  }
  std::memcpy(m.stored_header, header_raw, sizeof header_raw);
  if (hash != m.index_hash) {
    // The index keeps the name hash and the Received bit of each message.
    SquishIndexEntry entry;
    if (!read_index_entry(a, m.number, &entry)) return false;
    if (entry.offset == m.frame) {
      if (!write_word(a.index_fd, uint64_t{m.number - 1} * kIndexEntryLength + 8, hash)) return false;
      m.index_hash = hash;
    }
  }
  return true;
}

// ---- the operations ----

bool squish_open(AreaHandle* area, const char* path, uint16_t mode, bool) {
  std::string base(path);
  std::string data_path = base + ".sqd";
  std::string index_path = base + ".sqi";
  bool create = mode == kAreaCreateIfNeeded;

  auto* a = new (std::nothrow) SquishArea;
  if (!a) return fail(3);
  auto give_up = [a](uint16_t error) {
    platform::close_file(a->data_fd);
    platform::close_file(a->index_fd);
    delete a;
    return fail(error);
  };

  platform::FileError error;
  a->data_fd = platform::open_file(data_path.c_str(),
                                   create ? platform::FileOpen::kReadWriteCreate : platform::FileOpen::kReadWrite,
                                   &error);
  if (a->data_fd < 0 && error != platform::FileError::kMissing) {
    // A base this user may only read can still be listed.
    a->data_fd = platform::open_file(data_path.c_str(), platform::FileOpen::kReadOnly, &error);
    a->writable = false;
  }
  if (a->data_fd < 0) return give_up(5);
  a->index_fd = platform::open_file(
      index_path.c_str(),
      !a->writable ? platform::FileOpen::kReadOnly
      : create     ? platform::FileOpen::kReadWriteCreate
                   : platform::FileOpen::kReadWrite,
      &error);
  if (a->index_fd < 0) return give_up(5);

  if (a->writable) {
    // Under the lock, so that of two programs creating the same base at once
    // exactly one writes the new header and empties the index.
    BaseLock lock(a->data_fd);
    if (!lock.held()) return give_up(4);
    // A data file shorter than a header holds no message: its creator was
    // stopped before the header was whole (a full disk, a crash).
    if (create && platform::file_size(a->data_fd) < static_cast<int64_t>(kBaseHeaderLength)) {
      SquishBaseHeader h;
      size_t n = std::min(base.size(), SquishBaseHeader::kNameLength - 1);
      std::memcpy(h.base_name, base.data(), n);
      if (!platform::truncate_file(a->index_fd, 0) || !write_base_header(*a, h)) return give_up(4);
    }
    if (!refresh_header(*a)) return give_up(msgapierr);
  } else if (!refresh_header(*a)) {
    return give_up(msgapierr);
  }
  area->impl = a;
  return true;
}

bool squish_close(AreaHandle* area) {
  SquishArea* a = &area_of(area);
  bool ok = true;
  if (a->high_water_pending) {
    if (!a->writable) {
      ok = fail(4);
    } else {
      BaseLock lock(a->data_fd);
      unsigned char raw[kBaseHeaderLength];
      SquishBaseHeader h;
      ok = lock.held() ? read_base_header(*a, &h, raw) : fail(4);
      if (ok && h.high_water != a->high_water_umsgid) {
        h.high_water = a->high_water_umsgid;
        ok = write_base_header(*a, h);
      }
    }
  }
  platform::close_file(a->data_fd);
  platform::close_file(a->index_fd);
  delete a;
  area->impl = nullptr;
  return ok;
}

// How many bytes of the frame at entry.offset to read at once. Frames mostly
// follow each other in message order, so the next message's frame, or else
// the end of the used file, usually bounds this one; the read never asks for
// less than the frame and stored headers, nor more than a block.
size_t first_read_length(const SquishArea& a, const SquishIndexEntry& entry, const SquishIndexEntry* next) {
  constexpr size_t kLeast = kFrameHeaderLength + kStoredHeaderLength;
  uint64_t bound = MessageBlock::kSize;
  if (next && next->offset > entry.offset) {
    bound = next->offset - entry.offset;
  } else if (a.header.end_offset > entry.offset) {
    bound = a.header.end_offset - entry.offset;
  }
  return static_cast<size_t>(std::clamp<uint64_t>(bound, kLeast, MessageBlock::kSize));
}

bool squish_open_message(AreaHandle* area, MessageHandle* message, uint16_t mode, uint32_t number) {
  SquishArea& a = area_of(area);
  auto* m = new (std::nothrow) SquishMessage;
  if (!m) return fail(3);
  auto give_up = [m](uint16_t error) {
    delete m;
    return fail(error);
  };
  if (mode != kMessageCreate) {
    // Messages added by others since the header was read count too.
    if (number > a.header.message_count && !refresh_header(a)) return give_up(msgapierr);
    if (number > a.header.message_count) return give_up(5);
    // The entry and, when the index has one, the next entry, in one read.
    unsigned char raw_entries[2 * kIndexEntryLength];
    size_t entries = number < a.header.message_count ? 2 : 1;
    int64_t got = platform::read_at(a.index_fd, uint64_t{number - 1} * kIndexEntryLength, raw_entries,
                                    entries * kIndexEntryLength);
    if (got < static_cast<int64_t>(kIndexEntryLength)) return give_up(2);
    SquishIndexEntry entry, next;
    decode_index_entry(raw_entries, &entry);
    bool have_next = got == static_cast<int64_t>(2 * kIndexEntryLength);
    if (have_next) decode_index_entry(raw_entries + kIndexEntryLength, &next);
    if (entry.offset < kBaseHeaderLength) return give_up(6);
    m->block.bytes = message_buffer(message);
    if (!m->block.bytes) return give_up(3);
    size_t want = first_read_length(a, entry, have_next ? &next : nullptr);
    if (!load_block(a.data_fd, entry.offset, want, &m->block) ||
        m->block.length < kFrameHeaderLength + kStoredHeaderLength) {
      return give_up(2);
    }
    decode_frame_header(m->block.bytes, &m->frame_header);
    if (m->frame_header.id != kFrameId) return give_up(2);
    if (!message_frame_sound(m->frame_header)) return give_up(6);
    m->number = number;
    m->frame = entry.offset;
    m->index_hash = entry.hash;
    std::memcpy(m->stored_header, m->block.bytes + kFrameHeaderLength, kStoredHeaderLength);
  }
  message->impl = m;
  return true;
}

bool squish_close_message(MessageHandle* message) {
  // A created message's frame was filled out by its first write.
  delete &message_of(message);
  message->impl = nullptr;
  return true;
}

int32_t squish_read_message(MessageHandle* message, const ReadRequest& r) {
  SquishArea& a = area_of(message->area);
  SquishMessage& m = message_of(message);
  if (r.header) decode_header(m.stored_header, r.header);
  const SquishFrameHeader& f = m.frame_header;
  uint64_t control_at = uint64_t{m.frame} + kFrameHeaderLength + kStoredHeaderLength;
  if (r.control && r.max_control) {
    uint32_t n = std::min(r.max_control, f.control_length);
    if (read_through(m.block, a.data_fd, control_at, r.control, n) != n) {
      fail(2);
      return -1;
    }
    if (n < r.max_control) r.control[n] = '\0';
  }
  uint32_t text_length = f.message_length - kStoredHeaderLength - f.control_length;
  if (!r.text || r.max_text == 0 || r.offset >= text_length) return 0;
  uint32_t n = std::min({r.max_text, text_length - r.offset, uint32_t{INT32_MAX}});
  if (read_through(m.block, a.data_fd, control_at + f.control_length + r.offset, r.text, n) != n) {
    fail(2);
    return -1;
  }
  return static_cast<int32_t>(n);
}

bool squish_write_message(MessageHandle* message, const WriteRequest& r) {
  SquishArea& a = area_of(message->area);
  SquishMessage& m = message_of(message);
  switch (r.form) {
    case WriteForm::kNew: return write_new(a, m, r);
    case WriteForm::kAppend: return write_append(a, m, r);
    case WriteForm::kRewriteHeader: return rewrite_header(a, m, r);
  }
  return fail(6);
}

// The number of the last message whose UMSGID is not above mark. UMSGIDs
// grow with the message number, so a binary search over single index entries
// finds it without reading the index.
// REQUIRES: the header was refreshed.
uint32_t last_number_up_to_umsgid(SquishArea& a, uint32_t mark) {
  msgapierr = 0;
  uint32_t low = 0;  // messages 1..low are at or below the mark
  uint32_t high = a.header.message_count;
  if (mark == 0) return 0;
  while (low < high) {
    uint32_t middle = low + (high - low + 1) / 2;
    SquishIndexEntry entry;
    if (!read_index_entry(a, middle, &entry)) return 0;
    if (entry.umsgid <= mark) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

uint32_t squish_get_high_water(AreaHandle* area) {
  SquishArea& a = area_of(area);
  if (!refresh_header(a)) return 0;
  return last_number_up_to_umsgid(a, a.high_water_pending ? a.high_water_umsgid : a.header.high_water);
}

uint32_t squish_last_number_up_to(AreaHandle* area, uint32_t uid) {
  SquishArea& a = area_of(area);
  if (!refresh_header(a)) return 0;
  return last_number_up_to_umsgid(a, uid);
}

uint32_t squish_message_uid(AreaHandle* area, uint32_t number) {
  SquishArea& a = area_of(area);
  if (number == 0 || (number > a.header.message_count && (!refresh_header(a) || number > a.header.message_count))) {
    return 0;
  }
  SquishIndexEntry entry;
  if (!read_index_entry(a, number, &entry)) return 0;
  return entry.umsgid;
}

uint32_t squish_created_uid(MessageHandle* message) { return message_of(message).uid; }

bool squish_set_high_water(AreaHandle* area, uint32_t number) {
  SquishArea& a = area_of(area);
  uint32_t umsgid = 0;
  if (number != 0) {
    if (number > a.header.message_count && !refresh_header(a)) return false;
    if (number > a.header.message_count) return fail(6);
    SquishIndexEntry entry;
    if (!read_index_entry(a, number, &entry)) return false;
    umsgid = entry.umsgid;
  }
  a.high_water_pending = true;
  a.high_water_umsgid = umsgid;
  return true;
}

uint32_t squish_message_count(AreaHandle* area) {
  SquishArea& a = area_of(area);
  if (!refresh_header(a)) return 0;
  msgapierr = 0;
  return a.header.message_count;
}

}  // namespace

const AreaOps kSquishOps = {
    squish_open,           squish_close,          squish_open_message,   squish_close_message,
    squish_read_message,   squish_write_message,  squish_get_high_water, squish_set_high_water,
    squish_message_count,  squish_message_count,  squish_message_uid,    squish_last_number_up_to,
    squish_created_uid,
};

}  // namespace ulvane::msgapi
