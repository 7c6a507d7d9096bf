/*
 * Converts the Squish structures to and from their fixed-size byte images, field by field at
 * explicit offsets, so neither struct padding nor host byte order reaches the file. Each decode
 * function mirrors its encode partner offset for offset, so a changed field has to change in both.
 * Decoding copies values without judging them; comparing a decoded base header with the real file
 * sizes is left to header_within_files.
 */
#include "msgbase/squish_format.h"

#include <algorithm>
#include <cstring>

#include "support/little_endian.h"

namespace ulvane::msgapi {

SquishBaseHeader new_base_header(std::string_view base) {
  SquishBaseHeader h;
  // At most 79 bytes are copied into the zero-filled array, so the last byte stays NUL: a
  // 100-character base keeps its first 79.
  std::memcpy(h.base_name, base.data(), std::min(base.size(), SquishBaseHeader::kNameLength - 1));
  return h;
}

void encode_base_header(const SquishBaseHeader& h, unsigned char out[SquishBaseHeader::kEncodedLength]) {
  le::put16(out + 0, h.length);
  le::put16(out + 2, h.reserved);
  le::put32(out + 4, h.message_count);
  le::put32(out + 8, h.high_message);
  le::put32(out + 12, h.skip_count);
  le::put32(out + 16, h.high_water);
  le::put32(out + 20, h.next_umsgid);
  std::memcpy(out + 24, h.base_name, SquishBaseHeader::kNameLength);
  le::put32(out + 104, h.first_frame);
  le::put32(out + 108, h.last_frame);
  le::put32(out + 112, h.first_free);
  le::put32(out + 116, h.last_free);
  le::put32(out + 120, h.end_offset);
  le::put32(out + 124, h.max_messages);
  le::put16(out + 128, h.keep_days);
  le::put16(out + 130, h.frame_header_size);
  // The tail ends exactly at 132 + 124 = 256, so the whole image gets written, and bytes read by
  // decode_base_header survive a rewrite unchanged.
  std::memcpy(out + 132, h.reserved_tail, SquishBaseHeader::kReservedLength);
}

void decode_base_header(const unsigned char in[SquishBaseHeader::kEncodedLength], SquishBaseHeader* h) {
  h->length = le::get16(in + 0);
  h->reserved = le::get16(in + 2);
  h->message_count = le::get32(in + 4);
  h->high_message = le::get32(in + 8);
  h->skip_count = le::get32(in + 12);
  h->high_water = le::get32(in + 16);
  h->next_umsgid = le::get32(in + 20);
  std::memcpy(h->base_name, in + 24, SquishBaseHeader::kNameLength);
  h->first_frame = le::get32(in + 104);
  h->last_frame = le::get32(in + 108);
  h->first_free = le::get32(in + 112);
  h->last_free = le::get32(in + 116);
  h->end_offset = le::get32(in + 120);
  h->max_messages = le::get32(in + 124);
  h->keep_days = le::get16(in + 128);
  h->frame_header_size = le::get16(in + 130);
  std::memcpy(h->reserved_tail, in + 132, SquishBaseHeader::kReservedLength);
}

void encode_frame_header(const SquishFrameHeader& f, unsigned char out[SquishFrameHeader::kEncodedLength]) {
  le::put32(out + 0, f.id);
  le::put32(out + 4, f.next);
  le::put32(out + 8, f.prev);
  le::put32(out + 12, f.frame_length);
  le::put32(out + 16, f.message_length);
  le::put32(out + 20, f.control_length);
  le::put16(out + 24, f.frame_type);
  le::put16(out + 26, f.reserved);
}

void decode_frame_header(const unsigned char in[SquishFrameHeader::kEncodedLength], SquishFrameHeader* f) {
  f->id = le::get32(in + 0);
  f->next = le::get32(in + 4);
  f->prev = le::get32(in + 8);
  f->frame_length = le::get32(in + 12);
  f->message_length = le::get32(in + 16);
  f->control_length = le::get32(in + 20);
  f->frame_type = le::get16(in + 24);
  f->reserved = le::get16(in + 26);
}

void encode_index_entry(const SquishIndexEntry& e, unsigned char out[SquishIndexEntry::kEncodedLength]) {
  le::put32(out + 0, e.offset);
  le::put32(out + 4, e.umsgid);
  le::put32(out + 8, e.hash);
}

void decode_index_entry(const unsigned char in[SquishIndexEntry::kEncodedLength], SquishIndexEntry* e) {
  e->offset = le::get32(in + 0);
  e->umsgid = le::get32(in + 4);
  e->hash = le::get32(in + 8);
}

bool header_within_files(const SquishBaseHeader& h, uint64_t data_size, uint64_t index_size) {
  // Dividing the index size avoids a product that could overflow, and rounds a partial last entry
  // away: 30 bytes hold 2 entries, so a count of 3 fails.
  return h.end_offset <= data_size && h.message_count <= index_size / SquishIndexEntry::kEncodedLength;
}

uint32_t name_hash(const char* name) {
  uint32_t h = 0;
  // Bytes are read as unsigned so that those above 127 add as positive values; a null name hashes
  // to 0 like an empty one.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); p && *p; ++p) {
    uint32_t c = *p;
    if (c >= 'A' && c <= 'Z') c += 32;
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    // The top four bits are folded into bits 4 to 7 and also stay set until the next shift drops
    // them. Short names never get here: "Ab" gives 0x61, then 0x610 + 0x62 = 0x672.
    if (g != 0) h = h | (g >> 24) | g;
  }
  // Bit 31 is cleared because the index entry keeps its Received flag there.
  return h & 0x7FFFFFFFu;
}

}  // namespace ulvane::msgapi
