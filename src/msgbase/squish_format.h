// The Squish base as other programs of the system read and write it: the
// 256-byte base header at the start of the .sqd file, the 28-byte frame
// headers that follow, and the 12-byte entries of the .sqi index. All numbers
// are little-endian.
//
// Base header (offset 0 of the .sqd file):
//   OFFSET  SIZE  FIELD
//        0     2  length of this header (256)
//        2     2  reserved
//        4     4  number of messages
//        8     4  highest message number (= number of messages)
//       12     4  skip count
//       16     4  high-water mark, as a UMSGID (0: none)
//       20     4  next UMSGID to give out
//       24    80  base name, NUL-terminated
//      104     4  first message frame (0: none)
//      108     4  last message frame
//      112     4  first free frame
//      116     4  last free frame
//      120     4  end of the used file: where a new frame is appended
//      124     4  maximum number of messages to keep (0: no limit)
//      128     2  days to keep messages
//      130     2  size of a frame header (28)
//      132   124  reserved
//
// Frame header, followed by frame_length bytes of data space; a message
// frame's data is the MsgHeader (238), the control information, the text:
//   OFFSET  SIZE  FIELD
//        0     4  identifier 0xAFAE4453
//        4     4  next frame of its chain (0: none)
//        8     4  previous frame of its chain
//       12     4  frame length (data space after the frame header)
//       16     4  message length: 238 + control length + declared text length
//       20     4  control length
//       24     2  frame type: 0 message, 1 free
//       26     2  reserved
//
// Index entry n - 1 for message n:
//   OFFSET  SIZE  FIELD
//        0     4  offset of the message's frame
//        4     4  UMSGID
//        8     4  name hash of `to`, bit 31 set when the message is Received
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ulvane::msgapi {

inline constexpr uint32_t kFrameId = 0xAFAE4453;
inline constexpr uint16_t kFrameMessage = 0;
inline constexpr uint16_t kFrameFree = 1;
inline constexpr uint32_t kIndexReceivedBit = 0x80000000;

struct SquishBaseHeader {
  static constexpr size_t kEncodedLength = 256;
  static constexpr size_t kNameLength = 80;
  static constexpr size_t kReservedLength = 124;

  uint16_t length = kEncodedLength;
  uint16_t reserved = 0;
  uint32_t message_count = 0;
  uint32_t high_message = 0;
  uint32_t skip_count = 0;
  uint32_t high_water = 0;
  uint32_t next_umsgid = 1;
  unsigned char base_name[kNameLength] = {};
  uint32_t first_frame = 0;
  uint32_t last_frame = 0;
  uint32_t first_free = 0;
  uint32_t last_free = 0;
  uint32_t end_offset = kEncodedLength;
  uint32_t max_messages = 0;
  uint16_t keep_days = 0;
  uint16_t frame_header_size = 28;
  unsigned char reserved_tail[kReservedLength] = {};  // kept as found
};

struct SquishFrameHeader {
  static constexpr size_t kEncodedLength = 28;

  uint32_t id = kFrameId;
  uint32_t next = 0;
  uint32_t prev = 0;
  uint32_t frame_length = 0;
  uint32_t message_length = 0;
  uint32_t control_length = 0;
  uint16_t frame_type = kFrameMessage;
  uint16_t reserved = 0;
};

struct SquishIndexEntry {
  static constexpr size_t kEncodedLength = 12;

  uint32_t offset = 0;
  uint32_t umsgid = 0;
  uint32_t hash = 0;
};

// The header of a base created as base (its path without .sqd, which is also
// its name, cut to fit): no messages, no frames, the file ending with it.
SquishBaseHeader new_base_header(std::string_view base);

void encode_base_header(const SquishBaseHeader& h, unsigned char out[SquishBaseHeader::kEncodedLength]);
void decode_base_header(const unsigned char in[SquishBaseHeader::kEncodedLength], SquishBaseHeader* h);
void encode_frame_header(const SquishFrameHeader& f, unsigned char out[SquishFrameHeader::kEncodedLength]);
void decode_frame_header(const unsigned char in[SquishFrameHeader::kEncodedLength], SquishFrameHeader* f);
void encode_index_entry(const SquishIndexEntry& e, unsigned char out[SquishIndexEntry::kEncodedLength]);
void decode_index_entry(const unsigned char in[SquishIndexEntry::kEncodedLength], SquishIndexEntry* e);

// True when files of these sizes bear the header out: every counted message
// has its 12-byte entry in the index (which may hold more), and the used part
// of the data file, where the next frame is appended, is really there. A
// header that claims more is damaged: believing it would write far beyond the
// real ends of the files and walk message numbers that were never there.
bool header_within_files(const SquishBaseHeader& h, uint64_t data_size, uint64_t index_size);

// Hash of a name as the index stores it (without the Received bit): letters
// folded to small ones, 31 bits; 0 for the empty name.
uint32_t name_hash(const char* name);

}  // namespace ulvane::msgapi
