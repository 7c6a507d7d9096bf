/*
 * Converts packet headers and packed-message headers between structs and their byte layout, words
 * low byte first, working only on memory the caller supplies or receives. Packet headers are
 * filled in for a new packet, encoded and decoded at fixed offsets, while a message header is a
 * run of fixed words followed by texts of varying length. Whether the extended fields of a packet
 * header are believed depends on a capability word stored twice, which the encoder writes and the
 * decoder checks.
 */
#include "packet/packet_format.h"

#include <cstring>

#include "support/little_endian.h"

namespace ulvane {

namespace {

platform_int word_at(const unsigned char* bytes, size_t offset) {
  return to_platform_int(le::get16(bytes + offset));
}

// Only the low 16 bits are stored, so -1 goes out as FF FF.
void put_word(unsigned char* bytes, size_t offset, platform_int value) {
  le::put16(bytes + offset, static_cast<uint16_t>(value));
}

unsigned char low_byte(platform_int value) { return static_cast<unsigned char>(value & 0xFF); }
unsigned char high_byte(platform_int value) { return static_cast<unsigned char>((value >> 8) & 0xFF); }

// The text cut to field_size - 1 characters, then its NUL; with pad, NULs up
// to the field's end. Returns the bytes written.
size_t put_text(unsigned char* at, const char* text, size_t field_size, bool pad) {
  // The bound leaves room for the NUL: with a field of 20, a text of 25 characters is cut to 19.
  size_t length = strnlen(text, field_size - 1);
  std::memcpy(at, text, length);
  size_t written = pad ? field_size : length + 1;
  std::memset(at + length, 0, written - length);
  return written;
}

}  // namespace

// Only the date takes its full field whatever its length; the other texts end at their NUL, so
// size varies and callers must write just that many of the bytes.
EncodedMessageHeader encode_message_header(const PackedMessage& m) {
  EncodedMessageHeader out;
  unsigned char* at = out.bytes;
  put_word(at, 0, kPackedMessageType);
  at += kMessageTypeSize;
  encode_message_words(m, at);
  at += kMessageWordsSize;
  at += put_text(at, m.date_text, kDateFieldSize, true);
  at += put_text(at, m.to_name, kNameFieldSize, false);
  at += put_text(at, m.from_name, kNameFieldSize, false);
  at += put_text(at, m.subject, kSubjectFieldSize, false);
  out.size = static_cast<size_t>(at - out.bytes);
  return out;
}

// Counts the NULs that fill the date field behind the date's own NUL, where after points. With a
// 20-byte field and a date of 16 characters, three are expected: three zeros give 3, a non-zero
// byte among them gives 0, and just two zeros available give -1, as it is still undecided.
int date_padding(size_t date_length, const char* after, size_t available) {
  if (date_length >= kDateFieldSize - 1) return 0;
  size_t padding = kDateFieldSize - 1 - date_length;
  size_t seen = available < padding ? available : padding;
  for (size_t i = 0; i < seen; ++i) {
    if (after[i] != 0) return 0;
  }
  return seen < padding ? -1 : static_cast<int>(padding);
}

PacketHeader our_packet_header(const FidoAddress& orig, const FidoAddress& dest, const std::tm& t,
                               const char* password) {
  PacketHeader h;
  h.orig_zone = orig.zone;
  h.orig_net = orig.net;
  h.orig_node = orig.node;
  h.orig_point = orig.point;
  h.dest_zone = dest.zone;
  h.dest_net = dest.net;
  h.dest_node = dest.node;
  h.dest_point = dest.point;
  // tm_year counts from 1900, so 124 becomes 2024; the month stays zero-based, January being 0.
  h.year = to_platform_int(t.tm_year + 1900);
  h.month = to_platform_int(t.tm_mon);
  h.day = to_platform_int(t.tm_mday);
  h.hour = to_platform_int(t.tm_hour);
  h.minute = to_platform_int(t.tm_min);
  h.second = to_platform_int(t.tm_sec);
  h.packet_type = 2;
  h.capability = 1;
  std::memcpy(h.product_data, "XPKT", 4);
  // Copies the whole field whatever it holds, so a non-null password must have that many readable
  // bytes, padding included.
  if (password) std::memcpy(h.password, password, sizeof h.password);
  return h;
}

void decode_packet_header(const unsigned char* b, PacketHeader& h) {
  h = PacketHeader{};
  h.orig_node = word_at(b, 0);
  h.dest_node = word_at(b, 2);
  h.year = word_at(b, 4);
  h.month = word_at(b, 6);
  h.day = word_at(b, 8);
  h.hour = word_at(b, 10);
  h.minute = word_at(b, 12);
  h.second = word_at(b, 14);
  h.baud = word_at(b, 16);
  h.packet_type = word_at(b, 18);
  h.orig_net = word_at(b, 20);
  h.dest_net = word_at(b, 22);
  h.product_code = b[24];
  h.revision_major = b[25];
  std::memcpy(h.password, b + 26, sizeof h.password);
  h.orig_zone = word_at(b, 34);
  h.dest_zone = word_at(b, 36);

  // The word at 44 counts only when its byte-swapped copy at 40 agrees; all
  // six bytes zero is an agreeing copy of 0 (plain type 2).
  if (b[44] == b[41] && b[45] == b[40]) h.capability = to_platform_int(le::get16(b + 44) & 0x7FFF);
  // Without bit 0 the points, revision_minor and product_data keep their defaults, and
  // product_code is its low byte alone.
  if ((h.capability & 1) == 0) return;

  h.orig_point = word_at(b, 50);
  h.dest_point = word_at(b, 52);
  h.product_code = to_platform_int(h.product_code | (b[42] << 8));
  h.revision_minor = b[43];
  std::memcpy(h.product_data, b + 54, sizeof h.product_data);
  // A point's packet may carry net 65535 with its boss's net in the auxiliary word.
  if (h.orig_point != 0 && h.orig_net == to_platform_int(65535)) h.orig_net = word_at(b, 38);
}

void encode_packet_header(const PacketHeader& h, unsigned char* b) {
  std::memset(b, 0, kPacketHeaderSize);
  put_word(b, 0, h.orig_node);
  put_word(b, 2, h.dest_node);
  put_word(b, 4, h.year);
  put_word(b, 6, h.month);
  put_word(b, 8, h.day);
  put_word(b, 10, h.hour);
  put_word(b, 12, h.minute);
  put_word(b, 14, h.second);
  put_word(b, 16, h.baud);
  put_word(b, 18, h.packet_type);
  put_word(b, 20, h.orig_net);
  put_word(b, 22, h.dest_net);
  b[24] = low_byte(h.product_code);
  b[25] = low_byte(h.revision_major);
  std::memcpy(b + 26, h.password, sizeof h.password);
  put_word(b, 34, h.orig_zone);
  put_word(b, 36, h.dest_zone);
  b[38] = b[22];
  b[39] = b[23];
  // High byte first here, low byte first at 44: a capability of 1 gives 00 01 here and 01 00
  // there, the agreement decode_packet_header looks for.
  b[40] = high_byte(h.capability);
  b[41] = low_byte(h.capability);
  b[42] = high_byte(h.product_code);
  b[43] = low_byte(h.revision_minor);
  put_word(b, 44, h.capability);
  // The zones are stored a second time; decode_packet_header takes them from 34 and 36.
  put_word(b, 46, h.orig_zone);
  put_word(b, 48, h.dest_zone);
  put_word(b, 50, h.orig_point);
  put_word(b, 52, h.dest_point);
  std::memcpy(b + 54, h.product_data, sizeof h.product_data);
}

void decode_message_words(const unsigned char* b, PackedMessage& m) {
  m.orig_node = word_at(b, 0);
  m.dest_node = word_at(b, 2);
  m.orig_net = word_at(b, 4);
  m.dest_net = word_at(b, 6);
  m.attribute = word_at(b, 8);
  m.cost = word_at(b, 10);
}

// The type word is not among these, so b points just behind it.
void encode_message_words(const PackedMessage& m, unsigned char* b) {
  put_word(b, 0, m.orig_node);
  put_word(b, 2, m.dest_node);
  put_word(b, 4, m.orig_net);
  put_word(b, 6, m.dest_net);
  put_word(b, 8, m.attribute);
  put_word(b, 10, m.cost);
}

}  // namespace ulvane
