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
// In a batch (begin_batch to end_batch) the lock is held throughout, and new
// messages that arrive whole and need no frame from the free chain are
// gathered in memory and written together: their frames in one write, their
// index entries in another, then the link from the last frame before them and
// the header, in the same order as a single message. What a crash leaves is
// what it leaves of a single message: the header counts all of a write or
// none of it.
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
#include <vector>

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

// The new messages of a batch that are not written yet.
struct Gathered {
  bool open = false;    // between begin_batch and end_batch
  bool locked = false;  // the batch holds the base lock
  bool ready = false;   // header and the places below are those of the base on disk plus data
  bool failed = false;  // a write of the batch failed: end_batch reports it
  SquishBaseHeader header;     // the base as it is once the gathered messages are written
  uint32_t data_start = 0;     // where data goes in the .sqd: the end of the used file
  uint32_t first_number = 0;   // the number of the first gathered message
  uint32_t linked_frame = 0;   // the last frame on disk, which the first gathered one follows
  uint32_t last_gathered = 0;  // the offset of the last gathered frame; 0 when none
  std::vector<unsigned char> data;   // frames
  std::vector<unsigned char> index;  // their index entries
};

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
  Gathered batch;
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

// Holds the base lock for one update; inside a batch that holds it already,
// neither takes nor releases it.
class BaseLock {
 public:
  explicit BaseLock(const SquishArea& a)
      : fd_(a.data_fd), owned_(!a.batch.locked), held_(!owned_ || platform::lock_first_byte(fd_)) {}
  ~BaseLock() {
    if (owned_ && held_) platform::unlock_first_byte(fd_);
  }
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool owned_;
  bool held_;
};

bool write_bytes(int fd, uint64_t offset, const void* data, size_t size) {
  return platform::write_at(fd, offset, data, size) || fail(kErrorWrite);
}

bool write_word(int fd, uint64_t offset, uint32_t value) {
  unsigned char bytes[4];
  le::put32(bytes, value);
  return write_bytes(fd, offset, bytes, sizeof bytes);
}

// Reads the base header; 2 when short or when the files are too short for its
// count and end, 6 when it is not a header this kit can keep up to date.
bool read_base_header(const SquishArea& a, SquishBaseHeader* h, unsigned char raw[kBaseHeaderLength]) {
  if (platform::read_at(a.data_fd, 0, raw, kBaseHeaderLength) != kBaseHeaderLength) return fail(kErrorUnreadable);
  decode_base_header(raw, h);
  if (h->length != kBaseHeaderLength || h->frame_header_size != kFrameHeaderLength ||
      h->end_offset < kBaseHeaderLength) {
    return fail(kErrorArgument);
  }
  // Sized after the header is read: a writer grows the files before its header
  // counts what it added, so a sound base never fails this.
  int64_t data_size = platform::file_size(a.data_fd);
  int64_t index_size = platform::file_size(a.index_fd);
  if (data_size < 0 || index_size < 0 ||
      !header_within_files(*h, static_cast<uint64_t>(data_size), static_cast<uint64_t>(index_size))) {
    return fail(kErrorUnreadable);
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
  if (platform::read_at(a.data_fd, offset, raw, sizeof raw) != kFrameHeaderLength) return fail(kErrorUnreadable);
  decode_frame_header(raw, f);
  return f->id == kFrameId || fail(kErrorUnreadable);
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
  if (!frame_in_file(h, offset)) return fail(kErrorArgument);
  if (!read_frame_header(a, offset, f)) return false;
  if (f->frame_type != kFrameFree || f->prev != expected_prev ||
      uint64_t{offset} + kFrameHeaderLength + f->frame_length > h.end_offset) {
    return fail(kErrorArgument);
  }
  return true;
}

bool read_index_entry(const SquishArea& a, uint32_t number, SquishIndexEntry* e) {
  unsigned char raw[kIndexEntryLength];
  uint64_t offset = uint64_t{number - 1} * kIndexEntryLength;
  if (platform::read_at(a.index_fd, offset, raw, sizeof raw) != kIndexEntryLength) return fail(kErrorUnreadable);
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
  if (current == 0 && h.last_free != 0) return fail(kErrorArgument);
  while (current != 0) {
    if (steps_left-- == 0) return fail(kErrorArgument);
    SquishFrameHeader frame;
    if (!read_free_frame(a, h, current, prev, &frame)) return false;
    // The chain behind the frame; validated before anything points into it.
    uint32_t group_last = current;
    SquishFrameHeader after;
    bool merged = false;
    while (frame.next != 0) {
      if (steps_left-- == 0) return fail(kErrorArgument);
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
  if (prev != h.last_free) return fail(kErrorArgument);
  uint64_t end = uint64_t{h.end_offset} + kFrameHeaderLength + need;
  if (end > UINT32_MAX) return fail(kErrorArgument);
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
  if (!platform::write_at(a.data_fd, choice.offset, parts, 4)) return fail(kErrorWrite);
  if (r.text_length == r.total_length) return true;
  uint64_t text_start = uint64_t{choice.offset} + kFrameHeaderLength + kStoredHeaderLength + r.control_length;
  if (choice.reused) return write_zeros(a.data_fd, text_start + r.text_length, r.total_length - r.text_length);
  return write_zeros(a.data_fd, text_start + r.total_length - 1, 1);
}

// The chain of messages ends in a message frame that a new one can follow.
// unchanged: the header is the one this handle wrote last, whose last frame
// it checked then.
bool chain_end_sound(const SquishArea& a, const SquishBaseHeader& h, bool unchanged) {
  if (h.message_count == UINT32_MAX) return fail(kErrorArgument);
  if (h.last_frame == 0) return (h.message_count == 0 && h.first_frame == 0) || fail(kErrorArgument);
  if (!frame_in_file(h, h.last_frame) || h.first_frame == 0) return fail(kErrorArgument);
  if (unchanged) return true;
  SquishFrameHeader last;
  if (!read_frame_header(a, h.last_frame, &last)) return false;
  return last.frame_type == kFrameMessage || fail(kErrorArgument);
}

// The base header as a new message finds it on disk.
// REQUIRES: the lock is held.
bool read_header_for_new(const SquishArea& a, SquishBaseHeader* h) {
  unsigned char raw[kBaseHeaderLength];
  if (!read_base_header(a, h, raw)) return false;
  bool unchanged = a.written_valid && std::memcmp(raw, a.written, sizeof raw) == 0;
  return chain_end_sound(a, *h, unchanged);
}

// The records of a new message in a frame at choice.offset.
struct NewRecords {
  SquishFrameHeader frame;
  unsigned char frame_raw[kFrameHeaderLength];
  unsigned char header_raw[kStoredHeaderLength];
  SquishIndexEntry entry;
  unsigned char entry_raw[kIndexEntryLength];
};

void make_records(const SquishBaseHeader& h, const FrameChoice& choice, uint32_t need, const WriteRequest& r,
                  NewRecords* n) {
  n->frame.prev = h.last_frame;
  n->frame.frame_length = choice.length;
  n->frame.message_length = need;
  n->frame.control_length = r.control_length;
  encode_frame_header(n->frame, n->frame_raw);
  encode_header(*r.header, n->header_raw);
  n->entry = SquishIndexEntry{choice.offset, h.next_umsgid, index_hash(*r.header)};
  encode_index_entry(n->entry, n->entry_raw);
}

// The header counts the new message as the last of the chain.
void count_new(SquishBaseHeader& h, uint32_t offset) {
  if (h.last_frame == 0) h.first_frame = offset;
  h.last_frame = offset;
  h.message_count += 1;
  h.high_message += 1;
  h.next_umsgid += 1;
}

void remember_new(SquishMessage& m, uint32_t number, const NewRecords& n, const WriteRequest& r) {
  m.number = number;
  m.uid = n.entry.umsgid;
  m.frame = n.entry.offset;
  m.frame_header = n.frame;
  std::memcpy(m.stored_header, n.header_raw, sizeof n.header_raw);
  m.index_hash = n.entry.hash;
  m.declared_text = r.total_length;
  m.text_written = r.text_length;  // kit.cpp made total_length >= text_length
}

// A new message written on its own: frame and index entry, the links, the
// header last.
// REQUIRES: the lock is held.
bool write_new_now(SquishArea& a, SquishMessage& m, const WriteRequest& r, uint32_t need) {
  SquishBaseHeader h;
  if (!read_header_for_new(a, &h)) return false;
  FrameChoice choice;
  if (!choose_frame(a, h, need, &choice)) return false;
  NewRecords n;
  make_records(h, choice, need, r, &n);
  uint32_t number = h.message_count + 1;

  // Everything that may grow a file first; then the links; the header last.
  if (!write_frame(a, choice, r, n.frame_raw, n.header_raw) ||
      !write_bytes(a.index_fd, uint64_t{number - 1} * kIndexEntryLength, n.entry_raw, sizeof n.entry_raw)) {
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
  if (h.last_frame != 0 && !write_word(a.data_fd, uint64_t{h.last_frame} + 4, choice.offset)) return false;
  count_new(h, choice.offset);
  if (!write_base_header(a, h)) return false;
  remember_new(m, number, n, r);
  return true;
}

// ---- batches ----

// Most bytes gathered in one area, and in all areas together, before they are
// written; a message larger than kGatherLargest is written on its own.
constexpr size_t kGatherPerArea = 256 * 1024;
constexpr size_t kGatherTotal = 512 * 1024;
constexpr size_t kGatherLargest = 64 * 1024;

// The room the areas' buffers keep for the next messages, over all areas.
// Kept, the buffers cost no allocation per write; past the limit (thousands
// of areas that each gathered a little) they are given back.
constexpr size_t kKeptRoom = 1024 * 1024;

// The areas holding gathered messages, how many bytes they hold, and the
// room of all areas' buffers.
std::vector<SquishArea*> gathering;
size_t gathered_bytes = 0;
size_t kept_room = 0;

size_t room_of(const Gathered& g) { return g.data.capacity() + g.index.capacity(); }

// Forgets the gathered messages; the room stays for the next ones unless the
// area goes or all areas keep too much.
void drop_gathered(SquishArea& a, bool keep_room) {
  Gathered& g = a.batch;
  if (!g.data.empty()) {
    gathered_bytes -= g.data.size() + g.index.size();
    std::erase(gathering, &a);
  }
  g.data.clear();
  g.index.clear();
  if (!keep_room || kept_room > kKeptRoom) {
    kept_room -= room_of(g);
    std::vector<unsigned char>().swap(g.data);
    std::vector<unsigned char>().swap(g.index);
  }
  g.last_gathered = 0;
}

// The next gathered messages follow the base as g.header has it.
void gather_behind(Gathered& g) {
  g.data_start = g.header.end_offset;
  g.first_number = g.header.message_count + 1;
  g.linked_frame = g.header.last_frame;
}

// Makes the gathered messages the base's: their frames and index entries, the
// link from the last frame on disk, the header last.
bool write_gathered(SquishArea& a) {
  Gathered& g = a.batch;
  if (g.data.empty()) return true;
  bool ok = write_bytes(a.data_fd, g.data_start, g.data.data(), g.data.size()) &&
            write_bytes(a.index_fd, uint64_t{g.first_number - 1} * kIndexEntryLength, g.index.data(),
                        g.index.size());
  if (!ok && platform::file_size(a.data_fd) > int64_t{g.data_start}) {
    platform::truncate_file(a.data_fd, g.data_start);
  }
  ok = ok && (g.linked_frame == 0 || write_word(a.data_fd, uint64_t{g.linked_frame} + 4, g.data_start)) &&
       write_base_header(a, g.header);
  drop_gathered(a, true);
  if (!ok) {
    g.failed = true;
    g.ready = false;
    return fail(kErrorWrite);
  }
  gather_behind(g);
  return true;
}

// Every area's gathered messages, when together they are past the budget.
bool write_all_gathered() {
  bool ok = true;
  while (!gathering.empty()) ok = write_gathered(*gathering.back()) && ok;
  return ok || fail(kErrorWrite);
}

// Brings the disk up to date before anything reads it or writes around the
// gathered messages.
bool settle(SquishArea& a) {
  if (a.batch.failed) return fail(kErrorWrite);
  return write_gathered(a);
}

// Room for more bytes, growing as a vector would; throws before anything
// changes.
void make_room(std::vector<unsigned char>& v, size_t more) {
  if (v.capacity() - v.size() >= more) return;
  v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// Appends a whole new message to the area's gathered ones.
bool gather(SquishArea& a, SquishMessage& m, const WriteRequest& r, uint32_t need) {
  Gathered& g = a.batch;
  SquishBaseHeader& h = g.header;
  if (h.message_count == UINT32_MAX) return fail(kErrorArgument);
  if (uint64_t{h.end_offset} + kFrameHeaderLength + need > UINT32_MAX) return fail(kErrorArgument);
  FrameChoice choice;
  choice.offset = h.end_offset;
  choice.length = need;
  NewRecords n;
  make_records(h, choice, need, r, &n);
  uint32_t number = h.message_count + 1;

  // Room first: when memory runs out, nothing of the message is gathered.
  size_t before = g.data.size() + g.index.size();
  size_t room_before = room_of(g);
  make_room(g.data, kFrameHeaderLength + need);
  make_room(g.index, kIndexEntryLength);
  kept_room += room_of(g) - room_before;
  if (g.data.empty()) gathering.push_back(&a);
  // The frame before this one, when gathered too, is linked to it here.
  if (g.last_gathered != 0) le::put32(g.data.data() + (g.last_gathered - g.data_start) + 4, choice.offset);
  g.data.insert(g.data.end(), n.frame_raw, n.frame_raw + sizeof n.frame_raw);
  g.data.insert(g.data.end(), n.header_raw, n.header_raw + sizeof n.header_raw);
  if (r.control_length) g.data.insert(g.data.end(), r.control, r.control + r.control_length);
  if (r.text_length) g.data.insert(g.data.end(), r.text, r.text + r.text_length);
  g.index.insert(g.index.end(), n.entry_raw, n.entry_raw + sizeof n.entry_raw);
  gathered_bytes += g.data.size() + g.index.size() - before;
  g.last_gathered = choice.offset;
  h.end_offset = choice.offset + kFrameHeaderLength + need;
  count_new(h, choice.offset);
  remember_new(m, number, n, r);

  if (g.data.size() >= kGatherPerArea) return write_gathered(a);
  if (gathered_bytes >= kGatherTotal) return write_all_gathered();
  return true;
}

// A new message inside a batch: the lock is taken by the first one, and the
// header read while nothing is gathered. A message that comes in pieces, is
// large, or finds free frames to reuse is written on its own, after the
// gathered ones.
bool write_new_in_batch(SquishArea& a, SquishMessage& m, const WriteRequest& r, uint32_t need) {
  Gathered& g = a.batch;
  if (!g.locked) {
    if (!platform::lock_first_byte(a.data_fd)) return fail(kErrorWrite);
    g.locked = true;
  }
  if (!g.ready) {
    if (!read_header_for_new(a, &g.header)) return false;
    gather_behind(g);
    g.ready = true;
  }
  if (r.text_length == r.total_length && need <= kGatherLargest && g.header.first_free == 0) {
    return gather(a, m, r, need);
  }
  if (!write_gathered(a)) return false;
  g.ready = false;  // the header on disk changes
  return write_new_now(a, m, r, need);
}

bool write_new(SquishArea& a, SquishMessage& m, const WriteRequest& r) {
  if (!a.writable || a.batch.failed) return fail(kErrorWrite);
  uint64_t need = uint64_t{kStoredHeaderLength} + r.control_length + r.total_length;
  if (need > UINT32_MAX - kFrameHeaderLength) return fail(kErrorArgument);
  if (a.batch.open) return write_new_in_batch(a, m, r, static_cast<uint32_t>(need));
  BaseLock lock(a);
  if (!lock.held()) return fail(kErrorWrite);
  return write_new_now(a, m, r, static_cast<uint32_t>(need));
}

bool write_append(SquishArea& a, SquishMessage& m, const WriteRequest& r) {
  if (m.text_written >= m.declared_text) return true;  // the declared total is full: cut
  uint32_t n = std::min(r.text_length, m.declared_text - m.text_written);
  uint64_t offset = uint64_t{m.frame} + kFrameHeaderLength + kStoredHeaderLength +
                    m.frame_header.control_length + m.text_written;
  BaseLock lock(a);
  if (!lock.held()) return fail(kErrorWrite);
  if (!write_bytes(a.data_fd, offset, r.text, n)) return false;
  m.text_written += n;
  return true;
}

bool rewrite_header(SquishArea& a, SquishMessage& m, const WriteRequest& r) {
  if (!a.writable || !settle(a)) return fail(kErrorWrite);
  unsigned char header_raw[kStoredHeaderLength];
  encode_header(*r.header, header_raw);
  uint32_t hash = index_hash(*r.header);

  BaseLock lock(a);
  if (!lock.held()) return fail(kErrorWrite);
  // The frame must still be the message that was opened.
  SquishFrameHeader now;
  if (!read_frame_header(a, m.frame, &now)) return false;
  if (now.frame_type != kFrameMessage || now.message_length != m.frame_header.message_length ||
      now.control_length != m.frame_header.control_length) {
    return fail(kErrorArgument);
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
  if (!a) return fail(kErrorMemory);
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

  if (a->writable && create) {
    // Under the lock, so that of two programs creating the same base at once
    // exactly one writes the new header and empties the index. Opening an
    // existing base takes no lock: a reader does not wait for a toss.
    BaseLock lock(*a);
    if (!lock.held()) return give_up(4);
    // A data file shorter than a header holds no message: its creator was
    // stopped before the header was whole (a full disk, a crash).
    if (platform::file_size(a->data_fd) < static_cast<int64_t>(kBaseHeaderLength)) {
      if (!platform::truncate_file(a->index_fd, 0) || !write_base_header(*a, new_base_header(base))) {
        return give_up(4);
      }
    }
    if (!refresh_header(*a)) return give_up(msgapierr);
  } else if (!refresh_header(*a)) {
    return give_up(msgapierr);
  }
  area->impl = a;
  return true;
}

// Writes what the batch gathered and lets go of the lock; closing, also of
// the buffers.
bool end_batch_of(SquishArea& a, bool closing) {
  Gathered& g = a.batch;
  bool ok = write_gathered(a) && !g.failed;
  if (g.locked) platform::unlock_first_byte(a.data_fd);
  drop_gathered(a, !closing);
  g.open = g.locked = g.ready = g.failed = false;
  return ok || fail(kErrorWrite);
}

bool squish_begin_batch(AreaHandle* area) {
  SquishArea& a = area_of(area);
  if (!a.writable) return fail(kErrorWrite);
  a.batch.open = true;
  return true;
}

bool squish_end_batch(AreaHandle* area) { return end_batch_of(area_of(area), false); }

bool squish_close(AreaHandle* area) {
  SquishArea* a = &area_of(area);
  bool batch_written = end_batch_of(*a, true);
  bool ok = true;
  if (a->high_water_pending) {
    if (!a->writable) {
      ok = fail(kErrorWrite);
    } else {
      BaseLock lock(*a);
      unsigned char raw[kBaseHeaderLength];
      SquishBaseHeader h;
      ok = lock.held() ? read_base_header(*a, &h, raw) : fail(kErrorWrite);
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
  return ok && (batch_written || fail(kErrorWrite));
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
  if (!m) return fail(kErrorMemory);
  auto give_up = [m](uint16_t error) {
    delete m;
    return fail(error);
  };
  if (mode != kMessageCreate) {
    if (!settle(a)) return give_up(msgapierr);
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
      fail(kErrorUnreadable);
      return -1;
    }
    if (n < r.max_control) r.control[n] = '\0';
  }
  uint32_t text_length = f.message_length - kStoredHeaderLength - f.control_length;
  if (!r.text || r.max_text == 0 || r.offset >= text_length) return 0;
  uint32_t n = std::min({r.max_text, text_length - r.offset, uint32_t{INT32_MAX}});
  if (read_through(m.block, a.data_fd, control_at + f.control_length + r.offset, r.text, n) != n) {
    fail(kErrorUnreadable);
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
  return fail(kErrorArgument);
}

// The number of the last message whose UMSGID is not above mark. UMSGIDs
// grow with the message number, so a binary search over single index entries
// finds it without reading the index.
// REQUIRES: the header was refreshed.
uint32_t last_number_up_to_umsgid(SquishArea& a, uint32_t mark) {
  msgapierr = kErrorNone;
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
  if (!settle(a) || !refresh_header(a)) return 0;
  return last_number_up_to_umsgid(a, a.high_water_pending ? a.high_water_umsgid : a.header.high_water);
}

uint32_t squish_last_number_up_to(AreaHandle* area, uint32_t uid) {
  SquishArea& a = area_of(area);
  if (!settle(a) || !refresh_header(a)) return 0;
  return last_number_up_to_umsgid(a, uid);
}

uint32_t squish_message_uid(AreaHandle* area, uint32_t number) {
  SquishArea& a = area_of(area);
  if (!settle(a)) return 0;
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
  if (!settle(a)) return false;
  uint32_t umsgid = 0;
  if (number != 0) {
    if (number > a.header.message_count && !refresh_header(a)) return false;
    if (number > a.header.message_count) return fail(kErrorArgument);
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
  if (!settle(a) || !refresh_header(a)) return 0;
  msgapierr = kErrorNone;
  return a.header.message_count;
}

}  // namespace

const AreaOps kSquishOps = {
    squish_open,           squish_close,          squish_open_message,   squish_close_message,
    squish_read_message,   squish_write_message,  squish_get_high_water, squish_set_high_water,
    squish_message_count,  squish_message_count,  squish_message_uid,    squish_last_number_up_to,
    squish_created_uid,    squish_begin_batch,    squish_end_batch,
};

}  // namespace ulvane::msgapi
