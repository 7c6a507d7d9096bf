// The packet file format: the 58-byte packet header and the packed message
// that follows it, with one encode/decode pair for each. Numbers in a packet are
// 16-bit little-endian words; they are read as unsigned (0..65535) into the
// platform integer (so 65535 reads as -1 in the 16-bit build) and written back
// as their low 16 bits. No conversion fails or reports anything.
//
// Packet header (offsets from the start of the file):
//
//   OFFSET SIZE DESCRIPTION
//    0      2   origNode
//    2      2   destNode
//    4      2   year (four digits)
//    6      2   month, 0..11
//    8      2   day, 1..31
//   10      2   hour
//   12      2   minute
//   14      2   second
//   16      2   baud
//   18      2   packet type (2)
//   20      2   origNet (65535 from a point of a type 2+ sender: see 38)
//   22      2   destNet
//   24      1   product code, low byte
//   25      1   revision, major
//   26      8   password, not NUL-terminated
//   34      2   origZone
//   36      2   destZone
//   38      2   auxiliary net (the sender's real net when origNet is 65535)
//   40      1   capability word, high byte  } validation copy, byte-swapped
//   41      1   capability word, low byte   }
//   42      1   product code, high byte            (type 2+)
//   43      1   revision, minor                    (type 2+)
//   44      2   capability word (bit 0: type 2+)
//   46      2   origZone, second copy (not read)
//   48      2   destZone, second copy (not read)
//   50      2   origPoint                          (type 2+)
//   52      2   destPoint                          (type 2+)
//   54      4   product-specific data              (type 2+)
//
// Packed message, one after another behind the header:
//
//   OFFSET SIZE DESCRIPTION
//    0      2   message type (02 00); 00 00 is the packet terminator
//    2      2   origNode
//    4      2   destNode
//    6      2   origNet
//    8      2   destNet
//   10      2   attribute
//   12      2   cost
//   14      -   date, to, from, subject, text: five NUL-terminated texts
#pragma once

#include <cstddef>
#include <ctime>

#include "support/fido_address.h"
#include "support/platform_int.h"

namespace ulvane {

inline constexpr size_t kPacketHeaderSize = 58;
inline constexpr size_t kMessageTypeSize = 2;
inline constexpr size_t kMessageWordsSize = 12;
// Type word, the twelve bytes of numbers and five empty texts.
inline constexpr size_t kMinimumMessageSize = kMessageTypeSize + kMessageWordsSize + 5;
inline constexpr int kPackedMessageType = 2;
// The largest header texts FTS-0001 allows, each with its NUL.
inline constexpr size_t kDateFieldSize = 20;
inline constexpr size_t kNameFieldSize = 36;
inline constexpr size_t kSubjectFieldSize = 72;

struct PacketHeader {
  platform_int orig_node = 0;
  platform_int dest_node = 0;
  platform_int year = 0;
  platform_int month = 0;  // 0 for January
  platform_int day = 0;
  platform_int hour = 0;
  platform_int minute = 0;
  platform_int second = 0;
  platform_int baud = 0;
  platform_int packet_type = 0;
  platform_int orig_net = 0;
  platform_int dest_net = 0;
  platform_int product_code = 0;
  platform_int revision_major = 0;
  char password[8] = {};
  platform_int orig_zone = 0;
  platform_int dest_zone = 0;
  platform_int capability = 0;  // 0 when absent or when its copy disagrees
  platform_int orig_point = 0;
  platform_int dest_point = 0;
  platform_int revision_minor = 0;
  char product_data[4] = {};
};

// One packed message: its six numbers, and its five texts as views (never
// copies) of the bytes that hold them.
struct PackedMessage {
  platform_int orig_node = 0;
  platform_int dest_node = 0;
  platform_int orig_net = 0;
  platform_int dest_net = 0;
  platform_int attribute = 0;
  platform_int cost = 0;
  const char* date_text = nullptr;
  const char* to_name = nullptr;
  const char* from_name = nullptr;
  const char* subject = nullptr;
  const char* text = nullptr;
};

// The header of a packet this system writes, from orig to dest, stamped with
// the local time t: type 2+ (capability 1), product data "XPKT", password
// when given (up to 8 bytes, NUL-padded), else an empty field.
PacketHeader our_packet_header(const FidoAddress& orig, const FidoAddress& dest, const std::tm& t,
                               const char* password = nullptr);

// Room for the longest packed-message header this system writes.
inline constexpr size_t kMessageHeaderRoom =
    kMessageTypeSize + kMessageWordsSize + kDateFieldSize + 2 * kNameFieldSize + kSubjectFieldSize;

struct EncodedMessageHeader {
  unsigned char bytes[kMessageHeaderRoom];
  size_t size = 0;
};

// The header of a packed message as every packet this system writes carries
// it: type 2, the twelve bytes of the six numbers, the date as the fixed
// 20-byte field of FTS-0001 (cut to 19 characters, padded with NULs), then
// to, from and subject, each cut to its FTS-0001 size (35, 35 and 71
// characters) and ended by its NUL; the text is not touched. Readers of the
// fixed layout misread every later message of a packet whose date field has
// another length, and other tossers refuse a whole packet with a longer name
// or subject, so a link would lose every message of it.
EncodedMessageHeader encode_message_header(const PackedMessage& message);

// How many bytes of NUL padding follow the NUL of a date text of
// `date_length` characters, given the bytes after that NUL: the rest of the
// 20-byte field when the text is shorter than 19 characters and every byte up
// to the field's end is NUL, else 0 (a writer that did not pad the field).
// -1 when `after` ends before the field does and more bytes may follow.
int date_padding(size_t date_length, const char* after, size_t available);

// REQUIRES: bytes58 holds kPacketHeaderSize bytes.
void decode_packet_header(const unsigned char* bytes58, PacketHeader& header);
void encode_packet_header(const PacketHeader& header, unsigned char* bytes58);

// The twelve bytes after the message type, in the order orig_node, dest_node,
// orig_net, dest_net, attribute, cost. Only the six numbers are touched.
void decode_message_words(const unsigned char* bytes12, PackedMessage& message);
void encode_message_words(const PackedMessage& message, unsigned char* bytes12);

}  // namespace ulvane
