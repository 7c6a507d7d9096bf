// The *.MSG message file as other programs of the system read and write it:
// the 190-byte FTS-0001 stored-message header, then the kludge lines, then the
// text. All numbers are little-endian.
//
//   OFFSET  SIZE  FIELD
//        0    36  fromUserName
//       36    36  toUserName
//       72    72  subject
//      144    20  DateTime ("01 Jan 95  12:34:56")
//      164     2  timesRead: the origin point (0 when none)
//      166     2  destNode
//      168     2  origNode
//      170     2  cost: ones' complement of the origin point (0 when none)
//      172     2  origNet
//      174     2  destNet
//      176     4  date written: date word, time word
//      180     4  date arrived: date word, time word
//      184     2  replyTo
//      186     2  Attribute (low 16 bits of attr)
//      188     2  nextReply
//
// Message n of a directory is the file "n.msg" (any case of ".msg"), n from 1
// to 65535; a file shorter than the header is not a message. Message 1 of an
// echomail area may hold the high-water mark: its from is kHighWaterName and
// the mark is its replyTo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "msgbase/msg_header.h"
#include "support/fixed_text.h"

namespace ulvane::msgapi {

struct MsgFileHeader {
  static constexpr size_t kEncodedLength = 190;

  FixedText<36> from;
  FixedText<36> to;
  FixedText<72> subject;
  FixedText<20> date_time;
  uint16_t times_read = 0;
  uint16_t dest_node = 0;
  uint16_t orig_node = 0;
  uint16_t cost = 0;
  uint16_t orig_net = 0;
  uint16_t dest_net = 0;
  MsgStamp date_written;
  MsgStamp date_arrived;
  uint16_t reply_to = 0;
  uint16_t attribute = 0;
  uint16_t next_reply = 0;
};

void encode_msg_file_header(const MsgFileHeader& h, unsigned char out[MsgFileHeader::kEncodedLength]);
// Texts are cut at the last byte of their field; control characters in from,
// to and subject become blanks.
void decode_msg_file_header(const unsigned char in[MsgFileHeader::kEncodedLength], MsgFileHeader* h);

// The stored header of a message: points in timesRead and cost, DateTime from
// fts_date or, when that is empty, made from date_written.
MsgFileHeader file_header_from(const MsgHeader& header);
// DateTime made from a stamp: "%02d %s %02d  %02d:%02d:%02d".
void format_date_time(MsgStamp stamp, FixedText<20>* out);
// Reads a DateTime in the first form that fits: "01 Jan 95 12:34:56",
// "01 Jan 95 12:34", "Sun 01 Jan 95 12:34", "1/31/95 12:34:56" (month
// first). False when none fits.
bool parse_date_time(std::string_view text, MsgStamp* stamp);
// A stored stamp is taken as it stands when it looks like a date.
bool stamp_valid(MsgStamp stamp);

inline constexpr uint32_t kMaxMessageNumber = 65535;

// The high-water message (message 1 of an echomail area).
inline constexpr char kHighWaterName[] = "-=|\xFFSquishMail\xFF|=-";
inline constexpr size_t kHighWaterNameLength = sizeof kHighWaterName - 1;  // 18
inline constexpr char kHighWaterSubject[] = "High wadda' mark";
inline constexpr uint32_t kHighWaterAttr = attr::Private | attr::Received | attr::Sent | attr::Local;
inline constexpr char kHighWaterText[] =
    "NOECHO\r\r"
    "Please ignore.  This message is only used by the SquishMail system to store\r"
    "the high water mark for each conference area."
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"
    "Ulvane high-mark."
    "\r\r\r";
inline constexpr size_t kHighWaterTextLength = sizeof kHighWaterText;  // with its NUL
static_assert(kHighWaterNameLength == 18);
static_assert(kHighWaterTextLength == 177);

}  // namespace ulvane::msgapi
