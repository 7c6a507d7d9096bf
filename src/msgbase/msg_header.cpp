/*
 * Packs dates into DOS stamps and turns a MsgHeader into its 238-byte stored form and back.
 * encode_header and decode_header mirror each other offset by offset, so a change to one needs the
 * same change in the other. Addresses go through a shared pair of helpers, texts through the
 * templates in the header.
 */
#include "msgbase/msg_header.h"

#include "support/little_endian.h"

namespace ulvane::msgapi {

// The masks stop an oversized value from spilling into its neighbour. 31 January 1995, 12:34:56
// packs to date 0x1E3F and time 0x645C; an odd second is rounded down.
MsgStamp pack_stamp(unsigned years_since_1980, unsigned month, unsigned day, unsigned hours,
                    unsigned minutes, unsigned seconds) {
  MsgStamp stamp;
  stamp.date = static_cast<uint16_t>((day & 0x1F) | ((month & 0x0F) << 5) |
                                     ((years_since_1980 & 0x7F) << 9));
  stamp.time = static_cast<uint16_t>(((seconds / 2) & 0x1F) | ((minutes & 0x3F) << 5) |
                                     ((hours & 0x1F) << 11));
  return stamp;
}

// tm_mon counts from 0, hence the added 1; a leap second of 60 still fits, stored as 30.
MsgStamp stamp_from_tm(const std::tm& tm) {
  // Years before 1980 wrap modulo 128, as the 7-bit field does.
  unsigned years = static_cast<unsigned>((tm.tm_year + 1900 - 1980) & 0x7F);
  return pack_stamp(years, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                    static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                    static_cast<unsigned>(tm.tm_sec));
}

namespace {

void put_address(unsigned char* p, const MsgAddress& a) {
  le::put16(p, a.zone);
  le::put16(p + 2, a.net);
  le::put16(p + 4, a.node);
  le::put16(p + 6, a.point);
}

// The reads follow the member order of MsgAddress, which the braces rely on.
MsgAddress get_address(const unsigned char* p) {
  return MsgAddress{le::get16(p), le::get16(p + 2), le::get16(p + 4), le::get16(p + 6)};
}

}  // namespace

void encode_header(const MsgHeader& h, unsigned char out[MsgHeader::kEncodedLength]) {
  le::put32(out + 0, h.attr);
  encode_text(h.from, out + 4);
  encode_text(h.to, out + 40);
  encode_text(h.subject, out + 76);
  put_address(out + 148, h.orig);
  put_address(out + 156, h.dest);
  le::put16(out + 164, h.date_written.date);
  le::put16(out + 166, h.date_written.time);
  le::put16(out + 168, h.date_arrived.date);
  le::put16(out + 170, h.date_arrived.time);
  le::put16(out + 172, static_cast<uint16_t>(h.utc_offset));
  le::put32(out + 174, h.reply_to);
  for (size_t i = 0; i < MsgHeader::kReplies; ++i) le::put32(out + 178 + 4 * i, h.replies[i]);
  encode_text(h.fts_date, out + 218);
}

void decode_header(const unsigned char in[MsgHeader::kEncodedLength], MsgHeader* h) {
  h->attr = le::get32(in + 0);
  decode_text(in + 4, &h->from, true);
  decode_text(in + 40, &h->to, true);
  decode_text(in + 76, &h->subject, true);
  h->orig = get_address(in + 148);
  h->dest = get_address(in + 156);
  h->date_written = MsgStamp{le::get16(in + 164), le::get16(in + 166)};
  h->date_arrived = MsgStamp{le::get16(in + 168), le::get16(in + 170)};
  // The cast restores the sign: -300 is stored as 65236 and comes back as -300.
  h->utc_offset = static_cast<int16_t>(le::get16(in + 172));
  h->reply_to = le::get32(in + 174);
  for (size_t i = 0; i < MsgHeader::kReplies; ++i) h->replies[i] = le::get32(in + 178 + 4 * i);
  decode_text(in + 218, &h->fts_date, false);
}

}  // namespace ulvane::msgapi
