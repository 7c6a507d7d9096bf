/*
 * Converts messages between the in-memory header and the 190-byte stored header, and DateTime
 * values between text and packed stamps. For storing, file_header_from narrows a MsgHeader to a
 * MsgFileHeader, calling format_date_time if the message brings no date text, and
 * encode_msg_file_header then lays the result out as bytes. Reading goes through
 * decode_msg_file_header, which leaves the DateTime as text that parse_date_time can turn into a
 * stamp. No state is kept between calls.
 */
#include "msgbase/msg_format.h"

#include <cstdio>

#include "support/ascii.h"
#include "support/little_endian.h"
#include "support/message_date.h"

namespace ulvane::msgapi {

namespace {

using ascii::is_white;

// Just enough of scanf's rules for the DateTime forms: blanks in a form match
// any run of blanks, numbers and words skip blanks before them, other
// characters match themselves. Numbers are clamped, never overflow.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Blanks and a sign are consumed even when no digit follows; value then keeps what it held.
  bool number(int* value) {
    skip_blanks();
    bool negative = false;
    if (p_ < end_ && (*p_ == '-' || *p_ == '+')) negative = *p_++ == '-';
    if (p_ == end_ || !ascii::is_digit(*p_)) return false;
    long v = 0;
    while (p_ < end_ && ascii::is_digit(*p_)) {
      // Once v reaches 1000000 further digits are consumed but dropped, so v stays at or below
      // 9999999 and fits an int: "123456789" yields 1234567.
      if (v < 1000000) v = v * 10 + (*p_ - '0');
      ++p_;
    }
    *value = static_cast<int>(negative ? -v : v);
    return true;
  }
  // The view points into the scanned text and must not outlive it.
  bool word(std::string_view* w) {
    skip_blanks();
    const char* start = p_;
    while (p_ < end_ && !is_white(*p_)) ++p_;
    *w = std::string_view(start, static_cast<size_t>(p_ - start));
    return p_ != start;
  }
  // Unlike number and word, this skips no blanks, so "12 :34" fails at the colon.
  bool literal(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

 private:
  void skip_blanks() {
    while (p_ < end_ && is_white(*p_)) ++p_;
  }
  const char* p_;
  const char* end_;
};

// Matches exactly three letters in either case; anything else, "January" included, counts as month
// 1.
int month_number(std::string_view name) {
  for (int m = 0; m < 12; ++m) {
    const char* month = kMonthNames[m];
    bool same = name.size() == 3;
    for (size_t i = 0; same && i < 3; ++i) same = ascii::to_lower(name[i]) == ascii::to_lower(month[i]);
    if (same) return m + 1;
  }
  return 1;
}

int clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

// Two-digit years 80-99 are 1980-1999 and 00-79 are 2000-2079; three-digit
// years count from 1900; four digits are the year itself.
unsigned year_field(int y) {
  int full = y < 0 ? 1980 : y < 80 ? 2000 + y : y < 1000 ? 1900 + y : y;
  // pack_stamp keeps seven bits of the year, so 2108 would wrap to 1980 without this limit. 95
  // gives 15, 124 gives 44.
  return static_cast<unsigned>(clamp(full - 1980, 0, 127));
}

}  // namespace

// Each encode_text call pads its whole field, so all 190 bytes are written and out needs no
// clearing beforehand.
void encode_msg_file_header(const MsgFileHeader& h, unsigned char out[MsgFileHeader::kEncodedLength]) {
  encode_text(h.from, out + 0);
  encode_text(h.to, out + 36);
  encode_text(h.subject, out + 72);
  encode_text(h.date_time, out + 144);
  le::put16(out + 164, h.times_read);
  le::put16(out + 166, h.dest_node);
  le::put16(out + 168, h.orig_node);
  le::put16(out + 170, h.cost);
  le::put16(out + 172, h.orig_net);
  le::put16(out + 174, h.dest_net);
  le::put16(out + 176, h.date_written.date);
  le::put16(out + 178, h.date_written.time);
  le::put16(out + 180, h.date_arrived.date);
  le::put16(out + 182, h.date_arrived.time);
  le::put16(out + 184, h.reply_to);
  le::put16(out + 186, h.attribute);
  le::put16(out + 188, h.next_reply);
}

void decode_msg_file_header(const unsigned char in[MsgFileHeader::kEncodedLength], MsgFileHeader* h) {
  decode_text(in + 0, &h->from, true);
  decode_text(in + 36, &h->to, true);
  decode_text(in + 72, &h->subject, true);
  // Control bytes are kept in this text, unlike in the three above.
  decode_text(in + 144, &h->date_time, false);
  h->times_read = le::get16(in + 164);
  h->dest_node = le::get16(in + 166);
  h->orig_node = le::get16(in + 168);
  h->cost = le::get16(in + 170);
  h->orig_net = le::get16(in + 172);
  h->dest_net = le::get16(in + 174);
  h->date_written = MsgStamp{le::get16(in + 176), le::get16(in + 178)};
  h->date_arrived = MsgStamp{le::get16(in + 180), le::get16(in + 182)};
  h->reply_to = le::get16(in + 184);
  h->attribute = le::get16(in + 186);
  h->next_reply = le::get16(in + 188);
}

MsgFileHeader file_header_from(const MsgHeader& header) {
  MsgFileHeader h;
  h.from = header.from.view();
  h.to = header.to.view();
  h.subject = header.subject.view();
  if (!header.fts_date.empty()) {
    h.date_time = header.fts_date.view();
  } else {
    format_date_time(header.date_written, &h.date_time);
  }
  uint16_t point = header.orig.point;
  h.times_read = point;
  // Point 5 gives times_read 5 and cost 65530 (0xFFFA); without a point both are 0.
  h.cost = point ? static_cast<uint16_t>(~point) : 0;
  h.dest_node = header.dest.node;
  h.orig_node = header.orig.node;
  h.orig_net = header.orig.net;
  h.dest_net = header.dest.net;
  h.date_written = header.date_written;
  h.date_arrived = header.date_arrived;
  h.reply_to = static_cast<uint16_t>(header.reply_to);
  // The cast drops attr::Scanned, which lies above the low word.
  h.attribute = static_cast<uint16_t>(header.attr);
  h.next_reply = static_cast<uint16_t>(header.replies[0]);
  return h;
}

void format_date_time(MsgStamp stamp, FixedText<20>* out) {
  // A stamp's bits can hold day 0 and months 0 or 13 to 15; these print as day 1 and January,
  // which also keeps the kMonthNames index in range.
  unsigned day = stamp.day() ? stamp.day() : 1;
  unsigned month = stamp.month() >= 1 && stamp.month() <= 12 ? stamp.month() : 1;
  char text[40];
  // Years count from 1980, so 15 prints as 95 and 44 as 24. The 19 characters and their NUL
  // exactly fill the 20 bytes of out.
  std::snprintf(text, sizeof text, "%02u %s %02u  %02u:%02u:%02u", day, kMonthNames[month - 1],
                (stamp.year() + 80) % 100, stamp.hours(), stamp.minutes(), stamp.seconds());
  out->assign(text);
}

// Each form restarts at the beginning of the text. A failed form may leave some fields set, but a
// later one succeeds only after overwriting them. Text after a match is ignored.
bool parse_date_time(std::string_view text, MsgStamp* stamp) {
  int day = 0, year = 0, hours = 0, minutes = 0, seconds = 0, month = 1;
  std::string_view name, weekday;
  bool found = false;
  {  // "%d %s %d %d:%d:%d", then "%d %s %d %d:%d"
    DateScanner s(text);
    if (s.number(&day) && s.word(&name) && s.number(&year) && s.number(&hours) && s.literal(':') &&
        s.number(&minutes)) {
      found = true;
      month = month_number(name);
      if (!(s.literal(':') && s.number(&seconds))) seconds = 0;
    }
  }
  if (!found) {  // "%*s %d %s %d %d:%d"
    DateScanner s(text);
    if (s.word(&weekday) && s.number(&day) && s.word(&name) && s.number(&year) && s.number(&hours) &&
        s.literal(':') && s.number(&minutes)) {
      found = true;
      month = month_number(name);
      seconds = 0;
    }
  }
  // "1/31/95 12:34:56" gets here because the first form takes "/31/95" as the month name and 12 as
  // the year, then finds a colon where the hours should be.
  if (!found) {  // "%d/%d/%d %d:%d:%d"
    DateScanner s(text);
    found = s.number(&month) && s.literal('/') && s.number(&day) && s.literal('/') && s.number(&year) &&
            s.number(&hours) && s.literal(':') && s.number(&minutes) && s.literal(':') &&
            s.number(&seconds);
  }
  // On failure stamp is left untouched. Otherwise fields are limited before packing, since
  // pack_stamp would wrap them: hour 32 is stored as 23, not 0.
  if (!found) return false;
  *stamp = pack_stamp(year_field(year), static_cast<unsigned>(clamp(month, 1, 12)),
                      static_cast<unsigned>(clamp(day, 1, 31)), static_cast<unsigned>(clamp(hours, 0, 23)),
                      static_cast<unsigned>(clamp(minutes, 0, 59)), static_cast<unsigned>(clamp(seconds, 0, 59)));
  return true;
}

// An all-zero stamp fails on its day, and year 50 is 2030. Month and seconds are not tested.
bool stamp_valid(MsgStamp stamp) {
  return stamp.day() != 0 && stamp.year() <= 50 && stamp.hours() <= 23 && stamp.minutes() <= 59;
}

}  // namespace ulvane::msgapi
