/*
 * Turns packet bytes or a message area on disk into plain structs that a test can compare, and
 * fills areas from such structs. The packet reader needs only a string: it stops at the first
 * thing it cannot account for and keeps the messages before it. The area functions each open the
 * kit, then one area, and close the area before the kit. When the kit does not open they return at
 * once with an empty or zero result, so a test sees missing data, not an error.
 */
#include "testing/area_files.h"

#include <gtest/gtest.h>

#include "msgbase/kit.h"

namespace ulvane::testing {

namespace {
// Low byte first: FA 00 reads as 250. The casts keep a byte of 0x80 or more from being
// sign-extended. There is no range check, so the caller makes sure that at + 1 lies inside b.
int word_at(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
}  // namespace

// These read fixed offsets, so they need a header that was filled; after input shorter than 58
// bytes it is empty. The zones come from the first pair in the header (34 and 36), not from the
// second pair that packet_header writes at 46 and 48.
int ReadPacket::dest_zone() const { return word_at(header, 36); }
int ReadPacket::dest_net() const { return word_at(header, 22); }
int ReadPacket::dest_node() const { return word_at(header, 2); }
int ReadPacket::dest_point() const { return word_at(header, 52); }
int ReadPacket::orig_zone() const { return word_at(header, 34); }
int ReadPacket::orig_net() const { return word_at(header, 20); }
int ReadPacket::orig_node() const { return word_at(header, 0); }
int ReadPacket::orig_point() const { return word_at(header, 50); }

ReadPacket read_packet_file(const std::string& b) {
  ReadPacket p;
  if (b.size() < 58) return p;
  p.header = b.substr(0, 58);
  size_t at = 58;
  for (;;) {
    // Ending right after a message is clean too, but terminated stays false, so a test can tell
    // the two endings apart.
    if (at == b.size()) {
      p.clean = true;
      return p;
    }
    // A single stray byte cannot hold a type word, so the packet is left not clean.
    if (at + 2 > b.size()) return p;
    int type = word_at(b, at);
    if (type == 0) {
      p.terminated = true;
      p.terminator = at;
      p.clean = true;
      return p;
    }
    // The type word and six number words take 14 bytes; checking them together keeps every word_at
    // below in range.
    if (type != 2 || at + 14 > b.size()) return p;
    ReadMessage m;
    m.orig_node = word_at(b, at + 2);
    m.dest_node = word_at(b, at + 4);
    m.orig_net = word_at(b, at + 6);
    m.dest_net = word_at(b, at + 8);
    m.attribute = word_at(b, at + 10);
    m.cost = word_at(b, at + 12);
    at += 14;
    // The order in which the strings follow each other in the packet; to comes before from.
    std::string* fields[] = {&m.date, &m.to, &m.from, &m.subject, &m.text};
    for (std::string* f : fields) {
      size_t nul = b.find('\0', at);
      // The message is stored only after all five strings are found, so one cut off in the middle
      // is dropped whole.
      if (nul == std::string::npos) return p;
      *f = b.substr(at, nul - at);
      at = nul + 1;
      // A date shorter than 19 characters may be padded to its 20-byte field.
      size_t padding = f == &m.date && m.date.size() < 19 ? 19 - m.date.size() : 0;
      // A 16-character date has its NUL at offset 16, which leaves at on 17; 3 more NULs complete
      // the 20 bytes. They are skipped only if all of them are NUL. When nothing but NULs remains
      // the search gives npos, which passes the test as well.
      if (padding && at + padding <= b.size() && b.find_first_not_of('\0', at) >= at + padding) at += padding;
    }
    p.messages.push_back(m);
  }
}

std::vector<StoredMessage> read_area(const std::string& path, bool squish, uint16_t default_zone) {
  std::vector<StoredMessage> out;
  msgapi::MsgApiSetup setup;
  setup.default_zone = default_zone;
  if (msgapi::open_kit(setup) != 0) return out;
  msgapi::AreaHandle* area =
      msgapi::open_area(path.c_str(), msgapi::kAreaOpen, squish ? msgapi::kTypeSquish : msgapi::kTypeMsg);
  if (area) {
    uint32_t highest = msgapi::highest_message(area);
    // One pair of buffers for all messages: a fresh megabyte per message is
    // slow under the sanitizers.
    std::string control(4000, '\0');
    std::string text(1 << 20, '\0');
    // Numbers may have gaps: one that does not open or cannot be read is skipped, so callers
    // should go by StoredMessage::number and not by the position in the result.
    for (uint32_t n = 1; n <= highest; ++n) {
      msgapi::MessageHandle* m = msgapi::open_message(area, msgapi::kMessageRead, n);
      if (!m) continue;
      msgapi::MsgHeader h;
      int32_t got = msgapi::read_message(m, &h, 0, static_cast<uint32_t>(text.size()), text.data(),
                                         static_cast<uint32_t>(control.size()), control.data());
      // Closed before the result is looked at, so that a failed read does not leave the handle
      // open.
      msgapi::close_message(m);
      if (got < 0) continue;
      StoredMessage s;
      s.number = n;
      s.attr = h.attr;
      s.from = h.from.c_str();
      s.to = h.to.c_str();
      s.subject = h.subject.c_str();
      s.fts_date = h.fts_date.c_str();
      s.orig[0] = h.orig.zone, s.orig[1] = h.orig.net, s.orig[2] = h.orig.node, s.orig[3] = h.orig.point;
      s.dest[0] = h.dest.zone, s.dest[1] = h.dest.net, s.dest[2] = h.dest.node, s.dest[3] = h.dest.point;
      s.written_date = h.date_written.date;
      s.written_time = h.date_written.time;
      // The control data ends at its first NUL, whereas the text is cut by the returned length.
      // The text may therefore hold NULs, and bytes left in the shared buffer by a longer message
      // stay out.
      s.control = control.c_str();
      s.text = text.substr(0, static_cast<size_t>(got));
      out.push_back(s);
    }
    msgapi::close_area(area);
  }
  msgapi::close_kit();
  return out;
}

std::vector<uint32_t> write_messages(const std::string& path, bool squish, bool echomail,
                                     const std::vector<LocalMessage>& messages, uint16_t default_zone) {
  std::vector<uint32_t> numbers;
  msgapi::MsgApiSetup setup;
  setup.default_zone = default_zone;
  if (msgapi::open_kit(setup) != 0) return numbers;
  uint16_t type = (squish ? msgapi::kTypeSquish : msgapi::kTypeMsg) | (echomail ? msgapi::kTypeEchomail : 0);
  msgapi::AreaHandle* area = msgapi::open_area(path.c_str(), msgapi::kAreaCreateIfNeeded, type);
  // EXPECT records the failure and goes on, and the ASSERT forms cannot be used in a function that
  // returns a value. Hence the explicit null checks in the loop and before the close.
  EXPECT_NE(area, nullptr) << path;
  for (const auto& lm : messages) {
    if (!area) break;
    msgapi::MessageHandle* m = msgapi::open_message(area, msgapi::kMessageCreate, 0);
    EXPECT_NE(m, nullptr);
    // Gives up on the remaining messages, so the result can be shorter than the input.
    if (!m) break;
    msgapi::MsgHeader h;
    h.attr = lm.attr;
    h.from.assign(lm.from);
    h.to.assign(lm.to);
    h.subject.assign(lm.subject);
    h.fts_date.assign(lm.fts_date);
    h.orig = {static_cast<uint16_t>(lm.orig[0]), static_cast<uint16_t>(lm.orig[1]),
              static_cast<uint16_t>(lm.orig[2]), static_cast<uint16_t>(lm.orig[3])};
    h.dest = {static_cast<uint16_t>(lm.dest[0]), static_cast<uint16_t>(lm.dest[1]),
              static_cast<uint16_t>(lm.dest[2]), static_cast<uint16_t>(lm.dest[3])};
    // The length counts the closing NUL: 10 characters of control data give 11. Without any, both
    // the length and the pointer passed are zero.
    uint32_t control_length = lm.control.empty() ? 0 : static_cast<uint32_t>(lm.control.size() + 1);
    EXPECT_EQ(msgapi::write_message(m, 0, &h, lm.text.data(), static_cast<uint32_t>(lm.text.size()),
                                    static_cast<uint32_t>(lm.text.size()), control_length,
                                    control_length ? lm.control.c_str() : nullptr),
              0);
    msgapi::close_message(m);
    // Asked after the close, and taken as the new message's number; this relies on nothing else
    // adding to the area meanwhile.
    numbers.push_back(msgapi::highest_message(area));
  }
  if (area) msgapi::close_area(area);
  msgapi::close_kit();
  return numbers;
}

// Opens with kAreaOpen, not the create flag that set_high_water_mark uses, so that looking at a
// mark does not ask for a new area.
uint32_t high_water_of(const std::string& path, bool squish, bool echomail) {
  msgapi::MsgApiSetup setup;
  setup.default_zone = 2;
  if (msgapi::open_kit(setup) != 0) return 0;
  uint16_t type = (squish ? msgapi::kTypeSquish : msgapi::kTypeMsg) | (echomail ? msgapi::kTypeEchomail : 0);
  uint32_t mark = 0;
  if (msgapi::AreaHandle* area = msgapi::open_area(path.c_str(), msgapi::kAreaOpen, type)) {
    mark = msgapi::get_high_water(area);
    msgapi::close_area(area);
  }
  msgapi::close_kit();
  return mark;
}

// Reports nothing when the kit or the area does not open; a test that depends on the mark can read
// it back with high_water_of.
void set_high_water_mark(const std::string& path, bool squish, bool echomail, uint32_t mark) {
  msgapi::MsgApiSetup setup;
  setup.default_zone = 2;
  if (msgapi::open_kit(setup) != 0) return;
  uint16_t type = (squish ? msgapi::kTypeSquish : msgapi::kTypeMsg) | (echomail ? msgapi::kTypeEchomail : 0);
  msgapi::AreaHandle* area = msgapi::open_area(path.c_str(), msgapi::kAreaCreateIfNeeded, type);
  if (area) {
    msgapi::set_high_water(area, mark);
    msgapi::close_area(area);
  }
  msgapi::close_kit();
}

}  // namespace ulvane::testing
