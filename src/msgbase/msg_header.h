// MsgHeader: the message header that crosses between the program and the
// message-base kit, with its 238-byte stored form (the same record a Squish
// frame holds), the packed DOS date and time of its stamps and the attribute
// bits. The record is encoded and decoded field by field; its memory layout is
// never written anywhere.
//
//   OFFSET  SIZE  FIELD
//        0     4  attr
//        4    36  from
//       40    36  to
//       76    72  subject
//      148     8  orig: zone, net, node, point (16 bits each)
//      156     8  dest: zone, net, node, point
//      164     4  date_written: date word, time word
//      168     4  date_arrived: date word, time word
//      172     2  utc_offset (signed)
//      174     4  reply_to
//      178    40  replies[10]
//      218    20  fts_date
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "support/fixed_text.h"

namespace ulvane::msgapi {

// DOS date and time: date bits 0-4 day, 5-8 month, 9-15 years since 1980;
// time bits 0-4 seconds / 2, 5-10 minutes, 11-15 hours.
struct MsgStamp {
  uint16_t date = 0;
  uint16_t time = 0;

  unsigned day() const { return date & 0x1F; }
  unsigned month() const { return (date >> 5) & 0x0F; }
  unsigned year() const { return date >> 9; }  // years since 1980
  unsigned hours() const { return time >> 11; }
  unsigned minutes() const { return (time >> 5) & 0x3F; }
  unsigned seconds() const { return (time & 0x1F) * 2; }

  bool operator==(const MsgStamp&) const = default;
};

// Packs the fields, each kept to its bit width (the year as years since 1980,
// modulo 128; the seconds halved).
MsgStamp pack_stamp(unsigned years_since_1980, unsigned month, unsigned day, unsigned hours,
                    unsigned minutes, unsigned seconds);
// The broken-down local time as a stamp.
MsgStamp stamp_from_tm(const std::tm& tm);

struct MsgAddress {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;

  bool operator==(const MsgAddress&) const = default;
};

namespace attr {
inline constexpr uint32_t Private = 0x0001;
inline constexpr uint32_t Crash = 0x0002;
inline constexpr uint32_t Received = 0x0004;
inline constexpr uint32_t Sent = 0x0008;
inline constexpr uint32_t FileAttached = 0x0010;
inline constexpr uint32_t InTransit = 0x0020;
inline constexpr uint32_t Orphan = 0x0040;
inline constexpr uint32_t KillSent = 0x0080;
inline constexpr uint32_t Local = 0x0100;
inline constexpr uint32_t HoldForPickup = 0x0200;
inline constexpr uint32_t FileRequest = 0x0800;
inline constexpr uint32_t ReturnReceiptRequest = 0x1000;
inline constexpr uint32_t IsReturnReceipt = 0x2000;
inline constexpr uint32_t AuditRequest = 0x4000;
inline constexpr uint32_t FileUpdateReq = 0x8000;
inline constexpr uint32_t Scanned = 0x10000;  // the kit's own bit, above the FTS-0001 word
}  // namespace attr

struct MsgHeader {
  static constexpr size_t kEncodedLength = 238;
  static constexpr size_t kReplies = 10;

  uint32_t attr = 0;
  FixedText<36> from;
  FixedText<36> to;
  FixedText<72> subject;
  MsgAddress orig;
  MsgAddress dest;
  MsgStamp date_written;
  MsgStamp date_arrived;
  int16_t utc_offset = 0;
  uint32_t reply_to = 0;
  uint32_t replies[kReplies] = {};
  FixedText<20> fts_date;
};

// Texts are written NUL-padded to their field; nothing of the record's memory
// beyond a text's NUL reaches the bytes.
void encode_header(const MsgHeader& header, unsigned char out[MsgHeader::kEncodedLength]);
// Each text is cut at the last byte of its field, and control characters (bytes
// below 32) in from, to and subject become blanks: the bytes come from other
// programs and may hold anything.
void decode_header(const unsigned char in[MsgHeader::kEncodedLength], MsgHeader* header);

// Copies a stored name field of size bytes into a FixedText<size>, cut at its
// last byte; with blank_controls, bytes below 32 become blanks.
template <size_t N>
void decode_text(const unsigned char* field, FixedText<N>* text, bool blank_controls) {
  char* out = text->data();
  size_t i = 0;
  for (; i + 1 < N && field[i] != 0; ++i) {
    unsigned char c = field[i];
    out[i] = static_cast<char>(blank_controls && c < 32 ? ' ' : c);
  }
  out[i] = '\0';
}

// Writes text NUL-padded into a field of N bytes.
template <size_t N>
void encode_text(const FixedText<N>& text, unsigned char* field) {
  size_t n = text.size();
  for (size_t i = 0; i < N; ++i) field[i] = i < n ? static_cast<unsigned char>(text.c_str()[i]) : 0;
}

}  // namespace ulvane::msgapi
