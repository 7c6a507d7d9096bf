/*
 * Runs PacketReader over packets built in memory and written to a temporary file, and checks which
 * messages a visitor receives and how the packet ends. The reader sees the file through a window
 * of the buffer size less 100 bytes, so the same packets are read at many sizes to move the
 * window's edges across headers and texts. read_packet_file sets up the reader, runs it with a
 * visitor that copies each message, and returns an Outcome for comparison. The visitor may first
 * shake the window, since a handler is free to move it as long as it returns to the header. One
 * test replaces the file by a virtual packet of over 4 GiB.
 */
#include "packet/packet_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/messages.h"
#include "testing/packet_builder.h"
#include "testing/testing.h"
#include "testing/virtual_packet.h"

namespace ulvane {
namespace {

using testing::PacketBuilder;
using testing::PacketMessage;

struct Seen {
  int64_t offset = 0;         // file offset of the message
  int64_t header_offset = 0;  // window offset when its header was read
  // One bit per header text that was shortened; the bit's number is the field's HeaderField value.
  uint8_t cut_fields = 0;
  bool at_window_start = false;
  std::string date, to, from, subject, text;
};

// Copies of everything a test looks at, as the reader and its buffer are gone when
// read_packet_file returns.
struct Outcome {
  std::vector<Seen> messages;
  PacketEnd end = PacketEnd::none;
  PacketDamage damage = PacketDamage::none;
  int64_t end_offset = 0;
  std::string failure;  // pending line after reading, if any
  PacketHeader header;
  bool header_seen = false;
};

// How the visitor treats the window before it takes a message's texts.
enum class Moves {
  none,   // read where the reader left it
  shake,  // seek the text's tail, step about and come back to the header
};

// What the visitor's callbacks need, handed to them through the untyped context pointer. Message
// numbers start at 1, so a fail_at of 0 matches none.
struct Visit {
  PacketReader* reader;
  Outcome* outcome;
  Moves moves;
  int fail_at = 0;  // post a failure while handling this message (1-based)
};

// The whole text, gathered window by window as a writer would.
std::string walk_text(PacketReader& r) {
  std::string text;
  // The end is already in the window, so the text is one piece.
  if (r.text_end) return std::string(r.piece_start, r.text_end);
  text.assign(r.piece_start, r.valid_end);
  while (!r.text_end) {
    // Moves on by a full window; piece_start then marks the first byte not yet taken, so the
    // pieces join without gap or overlap.
    advance_full(r);
    // An empty window means that the file ended before the text's NUL did. Without this check the
    // loop would not finish.
    if (error_flag || r.valid_end == r.window_start) {
      ADD_FAILURE() << "text end never reached";
      break;
    }
    text.append(r.piece_start, r.text_end ? r.text_end : r.valid_end);
  }
  return text;
}

// Moves the window in the ways a message handler may and checks that rewind_to_header brings
// everything back. It has to end at the header, because the visitor copies the texts right
// afterwards.
void shake(PacketReader& r) {
  if (!r.text_end) {
    seek_text_tail(r);
    ASSERT_NE(r.text_end, nullptr);
    EXPECT_EQ(*r.text_end, 0);
    // The tail window holds at least half a window in front of the end, so a handler can look back
    // that far from the NUL.
    EXPECT_GE(static_cast<size_t>(r.text_end - r.window_start), r.half_window);
    EXPECT_GE(r.text_end, r.piece_start);
    // The tail window is the one a writer reaches by replaying the pieces.
    int64_t tail = r.file_offset;
    rewind_to_header(r);
    // text_pieces counts half windows: 5 pieces are two full steps and one half step, and they
    // must lead to the same file offset as the direct seek.
    for (int32_t i = 0; i < r.text_pieces / 2; ++i) advance_full(r);
    if (r.text_pieces % 2) advance_half(r);
    EXPECT_EQ(r.file_offset, tail);
    EXPECT_NE(r.text_end, nullptr);
  }
  advance_half(r);
  // A window that has moved off the header has no message_start; only the rewind sets it again.
  EXPECT_EQ(r.message_start, nullptr);
  rewind_to_header(r);
  ASSERT_NE(r.message_start, nullptr);
  if (r.header_copied) {
    // The window of the text's start stands in for the header's.
    EXPECT_EQ(r.message_start, r.window_start);
    EXPECT_EQ(r.text, r.window_start);
  } else {
    EXPECT_EQ(std::memcmp(r.message_start, "\x02\x00", 2), 0);
  }
  EXPECT_EQ(r.piece_start, r.text);
}

// Reads a whole packet with the given buffer size and reports what came out. Failures of the
// reader are returned as text, so that tests can expect them.
Outcome read_packet_file(const std::string& bytes, size_t buffer_bytes, Moves moves = Moves::none,
                         int fail_at = 0, bool debug = false) {
  testing::TempDir dir;
  std::string name = dir / "in.pkt";
  testing::write_file(name, bytes);
  // Filled with a byte other than NUL, so that a string without its end does not look terminated
  // by chance.
  std::vector<char> memory(buffer_bytes, '\x55');
  PacketReader reader;
  // The order counts: the size is set before the memory is handed over, and prepare() comes when
  // both are known, before a packet is opened.
  reader.init();
  reader.set_buffer_size(buffer_bytes);
  reader.use_buffer(memory.data());
  reader.prepare();

  Outcome outcome;
  Visit visit{&reader, &outcome, moves, fail_at};
  PacketVisitor visitor;
  visitor.context = &visit;
  visitor.on_header = [](void* c, const PacketHeader& h) {
    auto* v = static_cast<Visit*>(c);
    v->outcome->header = h;
    v->outcome->header_seen = true;
  };
  visitor.on_message = [](void* c) {
    auto* v = static_cast<Visit*>(c);
    PacketReader& r = *v->reader;
    Seen s;
    // The offsets and the window position are noted before the shaking below moves the window.
    s.offset = r.message_offset;
    s.header_offset = r.header_offset;
    s.at_window_start = r.message_start == r.window_start;
    s.cut_fields = r.cut_fields;
    EXPECT_EQ(r.message_number, static_cast<int32_t>(v->outcome->messages.size() + 1));
    if (v->moves == Moves::shake) shake(r);
    // These pointers are read after the shaking, so they also show that the rewind has restored
    // them.
    s.date = r.date_text;
    s.to = r.to_name;
    s.from = r.from_name;
    s.subject = r.subject;
    s.text = walk_text(r);
    v->outcome->messages.push_back(s);
    // Posted after the message was recorded, so the failing message itself is counted in the
    // outcome.
    if (r.message_number == v->fail_at) post_message(code::MLP016);
  };

  error_flag = 0;
  open_packet(reader, name.c_str());
  read_packet(reader, debug, visitor);
  if (error_flag) {
    outcome.failure = pending_message_text();
    // The pending failure is dropped once its text is taken, so it does not stay behind for the
    // next packet.
    discard_message();
  }
  close_packet(reader);
  // These results are read after close_packet, which therefore must leave them in place.
  outcome.end = reader.end_state;
  outcome.damage = reader.damage;
  outcome.end_offset = reader.end_offset;
  return outcome;
}

void expect_messages(const Outcome& got, const std::vector<PacketMessage>& want, size_t count) {
  // A failed ASSERT returns from this helper only; it stops the loop below from indexing messages
  // that are not there.
  ASSERT_EQ(got.messages.size(), count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(::testing::Message() << "message " << i + 1);
    EXPECT_EQ(got.messages[i].date, want[i].date);
    EXPECT_EQ(got.messages[i].to, want[i].to);
    EXPECT_EQ(got.messages[i].from, want[i].from);
    EXPECT_EQ(got.messages[i].subject, want[i].subject);
    EXPECT_EQ(got.messages[i].text, want[i].text);
  }
}

PacketMessage with_text(std::string text) {
  PacketMessage m;
  m.text = std::move(text);
  return m;
}

std::string body(size_t n, char seed = 'a') {
  std::string s(n, ' ');
  // A carriage return at every 71st place on top of a 26-letter cycle repeats only after 1846
  // bytes, so a piece lost, doubled or swapped shows up in the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = (i % 71 == 70) ? '\r' : static_cast<char>(seed + i % 26);
  return s;
}

// A terminator or the plain end of the file right after a message ends the packet cleanly. Any
// other remainder is damage: too few bytes for a header, another message type, or a missing NUL.
// The whole messages in front of it are delivered in either case.
TEST(PacketReader, EndsCleanlyOrDamagedAndNeverHangs) {
  const std::vector<PacketMessage> two = {with_text("First\r"), with_text(body(700, 'A'))};
  auto pkt = [&]() {
    PacketBuilder b;
    for (const auto& m : two) b.message(m);
    return b;
  };
  std::string cut_header = testing::packed_message(with_text("x")).substr(0, 30);  // ends in the to-name
  std::string cut_text = testing::packed_message(with_text(body(300)));
  cut_text.pop_back();  // the text's NUL
  std::string cut_long_text = testing::packed_message(with_text(body(30000)));
  cut_long_text.pop_back();
  PacketMessage long_subject;
  long_subject.subject = body(5000);
  // Cuts 4000 characters into the subject, 4044 bytes into the message, so the header alone is
  // longer than the two smaller windows.
  std::string cut_long_header = testing::packed_message(long_subject).substr(0, 14 + 20 + 4 + 6 + 4000);

  struct Case {
    const char* name;
    std::string bytes;
    size_t messages;
    PacketEnd end;
    PacketDamage damage;
  } cases[] = {
      {"bare 58-byte header", PacketBuilder().bytes(), 0, PacketEnd::clean, PacketDamage::none},
      {"header and terminator", PacketBuilder().terminator().bytes(), 0, PacketEnd::clean, PacketDamage::none},
      {"terminator", pkt().terminator().bytes(), 2, PacketEnd::clean, PacketDamage::none},
      {"bytes after the terminator", pkt().terminator().raw(std::string(500, '\x02')).bytes(), 2, PacketEnd::clean,
       PacketDamage::none},
      {"terminator and 3 bytes", pkt().terminator().raw("abc").bytes(), 2, PacketEnd::clean, PacketDamage::none},
      {"no terminator", pkt().bytes(), 2, PacketEnd::clean, PacketDamage::none},
      {"type 01 00", pkt().raw(std::string("\x01\x00", 2)).raw(std::string(40, 'x')).bytes(), 2,
       PacketEnd::damaged, PacketDamage::wrong_type},
      {"type 01 00 first", PacketBuilder().raw(std::string("\x01\x00", 2)).message(two[0]).bytes(), 0,
       PacketEnd::damaged, PacketDamage::wrong_type},
      {"type 02 01", pkt().raw(std::string("\x02\x01", 2)).bytes(), 2, PacketEnd::damaged, PacketDamage::wrong_type},
      {"one byte left", pkt().raw(std::string(1, '\0')).bytes(), 2, PacketEnd::damaged,
       PacketDamage::truncated_header},
      {"twelve bytes of a header", pkt().raw(std::string("\x02\x00", 2) + std::string(10, '\x01')).bytes(), 2,
       PacketEnd::damaged, PacketDamage::truncated_header},
      {"header text without its NUL", pkt().raw(cut_header).bytes(), 2, PacketEnd::damaged,
       PacketDamage::truncated_header},
      {"long header text without its NUL", pkt().raw(cut_long_header).bytes(), 2, PacketEnd::damaged,
       PacketDamage::truncated_header},
      {"text without its NUL", pkt().raw(cut_text).bytes(), 2, PacketEnd::damaged, PacketDamage::truncated_text},
      {"long text without its NUL", pkt().raw(cut_long_text).bytes(), 2, PacketEnd::damaged,
       PacketDamage::truncated_text},
  };
  for (const Case& c : cases) {
    // The windows are 19900, 1900 and 300 bytes; the 700-byte second text fits the first two and
    // has to be stepped through in the last.
    for (size_t buffer : {20000u, 2000u, 400u}) {
      for (Moves moves : {Moves::none, Moves::shake}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", -b " << buffer << (moves == Moves::shake ? ", shaken" : ""));
        Outcome o = read_packet_file(c.bytes, buffer, moves);
        EXPECT_EQ(o.failure, "");
        EXPECT_TRUE(o.header_seen);
        // A message whose text lacks its NUL is not handed out at all, so the end of a text is
        // known to exist before the visitor is called.
        expect_messages(o, two, c.messages);
        EXPECT_EQ(o.end, c.end);
        EXPECT_EQ(o.damage, c.damage);
        // The end offset is where the last whole message stops. That is the first byte of the
        // terminator or of the damaged part, not the size of the file.
        size_t stop = PacketBuilder().size();
        for (size_t i = 0; i < c.messages; ++i) stop += testing::packed_message(two[i]).size();
        EXPECT_EQ(o.end_offset, static_cast<int64_t>(stop));
      }
    }
  }
}

TEST(PacketReader, HeaderNearTheEndOfAFullWindowIsReadFromTheWindowStart) {
  // The second message starts `margin` bytes before the end of a 19900-byte window.
  for (size_t margin : {250u, 299u, 301u, 400u}) {
    SCOPED_TRACE(margin);
    PacketMessage first;
    size_t fixed = PacketBuilder().size() + testing::packed_message(with_text("")).size();
    // Chosen so that the header, the first message and its text add up to 19900 - margin, which is
    // where the second message starts.
    first.text = body(19900 - margin - fixed);
    PacketMessage second = with_text("Second\r");
    PacketBuilder b;
    // The 30000-byte third text makes the file longer than the window, so the first window is
    // filled to its end.
    b.message(first).message(second).message(with_text(body(30000))).terminator();
    Outcome o = read_packet_file(b.bytes(), 20000);
    ASSERT_EQ(o.messages.size(), 3u);
    EXPECT_EQ(o.messages[1].offset, static_cast<int64_t>(19900 - margin));
    // The margin counts from the previous text's NUL, one byte before the message.
    bool moved = margin + 1 < kHeaderMargin;
    // Too close to the end, the window is loaded anew from the message's own offset; otherwise the
    // first window, at file offset 0, still serves.
    EXPECT_EQ(o.messages[1].at_window_start, moved);
    EXPECT_EQ(o.messages[1].header_offset, moved ? o.messages[1].offset : 0);
    EXPECT_EQ(o.messages[1].text, second.text);
    EXPECT_EQ(o.end, PacketEnd::clean);
  }
}

TEST(PacketReader, LongTextIsSteppedThroughAndTheNextMessageFound) {
  const std::vector<PacketMessage> messages = {with_text(body(30000)), with_text("After\r"),
                                               with_text(body(19900 - 100)), with_text(body(45678, 'K')),
                                               with_text("Last\r")};
  PacketBuilder b;
  for (const auto& m : messages) b.message(m);
  b.terminator();
  // 2001 and 333 give odd windows of 1901 and 233 bytes, which do not divide into two equal
  // halves.
  for (size_t buffer : {20000u, 2000u, 2001u, 333u}) {
    for (Moves moves : {Moves::none, Moves::shake}) {
      SCOPED_TRACE(::testing::Message() << "-b " << buffer << (moves == Moves::shake ? ", shaken" : ""));
      Outcome o = read_packet_file(b.bytes(), buffer, moves);
      EXPECT_EQ(o.failure, "");
      expect_messages(o, messages, messages.size());
      EXPECT_EQ(o.end, PacketEnd::clean);
      // A text longer than the window starts its window with its header.
      EXPECT_TRUE(o.messages[0].at_window_start);
      EXPECT_TRUE(o.messages[3].at_window_start);
    }
  }
}

TEST(PacketReader, EveryBufferSizeReadsSafely) {
  // Headers of the largest FTS-0001 size, texts around the window sizes tried.
  PacketMessage big;
  big.date = std::string(19, 'D');
  big.to = std::string(35, 'T');
  big.from = std::string(35, 'F');
  big.subject = std::string(71, 'S');
  big.text = body(150);
  std::vector<PacketMessage> messages = {big, with_text(""), with_text(body(599)), big, with_text(body(1234)),
                                         with_text("\r")};
  PacketBuilder b;
  for (const auto& m : messages) b.message(m);
  b.terminator();
  // Covers each window from 1 to 700 bytes. Odd buffer sizes are also shaken, even ones are read
  // straight through.
  for (size_t buffer = 101; buffer <= 800; ++buffer) {
    SCOPED_TRACE(buffer);
    Outcome o = read_packet_file(b.bytes(), buffer, buffer % 2 ? Moves::shake : Moves::none);
    size_t capacity = buffer - 100;
    // Buffers up to 157 leave fewer than the 58 bytes of a packet header and must be refused; 158
    // is the smallest that reads.
    if (capacity < kPacketHeaderSize) {
      EXPECT_EQ(o.failure, "PKT001 Packet is invalid, reason 1\n");
      EXPECT_TRUE(o.messages.empty());
      continue;
    }
    // A header the window cannot hold is read through the file: every window
    // reads every message, and FTS-0001 texts are never cut.
    EXPECT_EQ(o.failure, "");
    expect_messages(o, messages, messages.size());
    EXPECT_EQ(o.end, PacketEnd::clean);
    for (const Seen& seen : o.messages) EXPECT_EQ(seen.cut_fields, 0);
  }
}

// A header may fill half the window, or more if the whole message fits. Past that it is read
// through the file, and only texts longer than their FTS-0001 field are shortened. Neighbouring
// messages must come through whole.
TEST(PacketReader, HeaderTheWindowCannotHoldIsCutToFtsSizes) {
  constexpr uint8_t kDate = 1, kTo = 2, kFrom = 4, kSubject = 8;
  // Before the subject: 14 bytes of numbers, the date (20), "All" (4), "Sysop" (6).
  const size_t before_subject = 14 + 20 + 4 + 6;
  struct Case {
    const char* name;
    size_t date, to, from, subject;  // lengths; 0 keeps the default text
    size_t text;
    size_t buffer;
    uint8_t cut;
  } cases[] = {
      {"subject past a small window", 0, 0, 0, 300, 4, 300, kSubject},
      {"subject in a large window", 0, 0, 0, 300, 4, 20000, 0},
      {"subject and a long text", 0, 0, 0, 1000, 3000, 2000, kSubject},
      {"subject and a short text", 0, 0, 0, 1000, 100, 2000, 0},
      {"long text at half the window", 0, 0, 0, 950 - before_subject - 1, 3000, 2000, 0},
      {"long text past half the window", 0, 0, 0, 950 - before_subject, 3000, 2000, kSubject},
      {"all four past the window", 5000, 5000, 5000, 5000, 3000, 2000, kDate | kTo | kFrom | kSubject},
      {"one byte over", 20, 36, 36, 72, 40, 200, kDate | kTo | kFrom | kSubject},
      {"FTS-0001 sizes past the window", 19, 35, 35, 71, 500, 200, 0},
      {"to alone", 0, 3000, 0, 0, 10, 2000, kTo},
      {"from alone", 0, 0, 3000, 0, 10, 2000, kFrom},
      {"date alone", 3000, 0, 0, 0, 10, 2000, kDate},
  };
  auto text_of = [](char c, size_t n, const std::string& dflt) {
    // A length of 0 stands for "leave the default", not for an empty text.
    if (n == 0) return dflt;
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(c + i % 20);
    return s;
  };
  for (const Case& c : cases) {
    PacketMessage odd;
    odd.date = text_of('0', c.date, odd.date);
    odd.to = text_of('A', c.to, odd.to);
    odd.from = text_of('a', c.from, odd.from);
    odd.subject = text_of('K', c.subject, odd.subject);
    odd.text = body(c.text, 'k');
    PacketMessage kept = odd;
    // One less than the field size, as the last byte of each field is its NUL.
    if (c.cut & kDate) kept.date.resize(kDateFieldSize - 1);
    if (c.cut & kTo) kept.to.resize(kNameFieldSize - 1);
    if (c.cut & kFrom) kept.from.resize(kNameFieldSize - 1);
    if (c.cut & kSubject) kept.subject.resize(kSubjectFieldSize - 1);
    const std::vector<PacketMessage> sent = {with_text("One\r"), odd, with_text(body(2500))};
    // Only the middle message may differ from what was sent; the third one shows that the reader
    // finds the true end of the cut message.
    const std::vector<PacketMessage> read = {sent[0], kept, sent[2]};
    PacketBuilder b;
    for (const auto& m : sent) b.message(m);
    b.terminator();
    for (Moves moves : {Moves::none, Moves::shake}) {
      SCOPED_TRACE(::testing::Message() << c.name << (moves == Moves::shake ? ", shaken" : ""));
      Outcome o = read_packet_file(b.bytes(), c.buffer, moves);
      EXPECT_EQ(o.failure, "");
      expect_messages(o, read, read.size());
      EXPECT_EQ(o.end, PacketEnd::clean);
      ASSERT_EQ(o.messages.size(), 3u);
      EXPECT_EQ(o.messages[1].cut_fields, c.cut);
      // The offset is that of the message in the file, whether or not its header was read through
      // the window.
      EXPECT_EQ(o.messages[1].offset, static_cast<int64_t>(b.bytes().find(testing::packed_message(odd))));
      EXPECT_EQ(o.messages[2].cut_fields, 0);
    }
  }
}

TEST(PacketReader, ShortDateIsReadPaddedToItsFieldOrNot) {
  // Writers of the fixed layout pad a short date with NULs to 20 bytes; others
  // write the next field right behind its NUL. Both read alike, at every place
  // of the header in the window, and through the file when it cannot hold it.
  struct Case {
    const char* name;
    std::string date;
    std::string to;
    bool padded;
    size_t smallest_buffer;  // below it the window cannot hold the header
  } cases[] = {
      {"13 characters, padded", "5 Mar 95 1020", "Bob", true, 160},
      {"13 characters, not padded", "5 Mar 95 1020", "Bob", false, 160},
      {"18 characters, padded", "Sun 5 Mar 95 10:20", "Bob", true, 160},
      {"18 characters, not padded", "Sun 5 Mar 95 10:20", "Bob", false, 160},
      {"empty, padded", "", "Bob", true, 160},
      {"padded, empty to-name", "5 Mar 95 1020", "", true, 160},
      {"25 characters", "Sunday 05 Mar 95 10:20:30", "Bob", false, 400},
  };
  for (const Case& c : cases) {
    PacketMessage odd;
    odd.date = c.date;
    odd.to = c.to;
    odd.pad_date = c.padded;
    odd.text = body(300, 'k');
    // The odd message follows itself, so its header is met at two different places for each window
    // size.
    const std::vector<PacketMessage> sent = {with_text(body(77)), odd, odd, with_text("Last\r")};
    PacketBuilder b;
    for (const auto& m : sent) b.message(m);
    b.terminator();
    // The step of 3 alternates between even and odd sizes, so both ways of moving are tried. The
    // 25-character date starts at 400, because a smaller window could send its header through the
    // file and cut it to 19.
    for (size_t buffer = c.smallest_buffer; buffer <= 700; buffer += 3) {
      SCOPED_TRACE(::testing::Message() << c.name << ", buffer " << buffer);
      Outcome o = read_packet_file(b.bytes(), buffer, buffer % 2 ? Moves::shake : Moves::none);
      EXPECT_EQ(o.failure, "");
      // A 13-character date takes 20 bytes when padded and 14 when not. The surplus NULs must not
      // be taken for an empty to-name, and a to-name that is empty must not be taken for padding.
      expect_messages(o, sent, sent.size());
      EXPECT_EQ(o.end, PacketEnd::clean);
      // Stops at the first failing size, as hundreds of others would likely repeat it.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(PacketReader, ShortFileIsAnInvalidPacket) {
  // All three sizes are below the 58-byte header, up to one byte short of it.
  for (size_t size : {0u, 1u, 57u}) {
    SCOPED_TRACE(size);
    Outcome o = read_packet_file(PacketBuilder().bytes().substr(0, size), 20000);
    EXPECT_EQ(o.failure, "PKT001 Packet is invalid, reason 1\n");
    EXPECT_FALSE(o.header_seen);
    EXPECT_EQ(o.end, PacketEnd::none);
  }
}

TEST(PacketReader, PacketPastFourGiBIsReadWhole) {
  // A first text of 4 GiB and more of filler, then a short message and one
  // whose subject a 1 MiB window cannot hold beside its long text.
  PacketMessage first = with_text("Big\r");
  std::string first_bytes = testing::packed_message(first);
  first_bytes.pop_back();  // its text goes on with the filler
  PacketMessage second = with_text("Second\r");
  PacketMessage third = with_text(body(2 << 20, 'm'));
  // 614400 characters are more than half of the 1 MiB window, and the 2 MiB text rules out holding
  // the whole message, so this subject gets cut.
  third.subject = body(600 << 10, 'S');
  testing::VirtualPacket v;
  v.before = PacketBuilder().bytes() + first_bytes;
  // 12345 bytes past 2^32, so an offset or length kept in 32 bits would wrap to a small number and
  // miss the messages behind the text.
  v.filler = (int64_t{1} << 32) + 12345;
  v.after = std::string(1, '\0') + testing::packed_message(second) + testing::packed_message(third) +
            std::string(2, '\0');
  const int64_t second_offset = static_cast<int64_t>(v.before.size()) + v.filler + 1;
  const int64_t third_offset = second_offset + static_cast<int64_t>(testing::packed_message(second).size());

  struct Taken {
    int64_t offset = 0, text_end_offset = 0, text_length = 0;
    std::string subject, text_head, text_tail;
    uint8_t cut_fields = 0;
  };
  struct Visit {
    PacketReader* reader;
    std::vector<Taken> taken;
  } visit;
  const size_t buffer = (1 << 20) + 100;
  std::vector<char> memory(buffer);
  PacketReader reader;
  reader.init();
  reader.set_buffer_size(buffer);
  reader.use_buffer(memory.data());
  reader.prepare();
  // Connects the virtual bytes to the reader's source. It comes after init() and before
  // open_packet, whose name "virtual" is no file on disk.
  v.attach(reader.source);
  visit.reader = &reader;

  PacketVisitor visitor;
  visitor.context = &visit;
  visitor.on_message = [](void* c) {
    auto& vis = *static_cast<Visit*>(c);
    PacketReader& r = *vis.reader;
    Taken t;
    t.offset = r.message_offset;
    t.subject = r.subject;
    t.cut_fields = r.cut_fields;
    t.text_head.assign(r.text, std::min<size_t>(8, std::strlen(r.text)));
    // The walk a writer does: to the tail, then back to the header.
    if (!r.text_end) {
      seek_text_tail(r);
      ASSERT_NE(r.text_end, nullptr);
      EXPECT_GE(static_cast<size_t>(r.text_end - r.window_start), r.half_window);
    }
    t.text_end_offset = r.text_end_offset;
    // Taken from file offsets, because the start and the end of a long text are not in the window
    // together and their pointers cannot be subtracted.
    t.text_length = r.text_end_offset - r.text_offset;
    // Limited to the start of the piece: "Second\r" has only 7 characters, and 8 back from its end
    // would reach into the header.
    const char* from = std::max<const char*>(r.piece_start, r.text_end - 8);
    t.text_tail.assign(from, static_cast<size_t>(r.text_end - from));
    rewind_to_header(r);
    EXPECT_NE(r.message_start, nullptr);
    vis.taken.push_back(t);
  };
  error_flag = 0;
  open_packet(reader, "virtual");
  read_packet(reader, false, visitor);
  EXPECT_EQ(error_flag, 0);
  close_packet(reader);

  EXPECT_EQ(reader.end_state, PacketEnd::clean);
  // The last two bytes are the terminator, and the end offset points at its start.
  EXPECT_EQ(reader.end_offset, v.size() - 2);
  ASSERT_EQ(visit.taken.size(), 3u);
  EXPECT_EQ(visit.taken[0].text_length, 4 + v.filler);
  EXPECT_EQ(visit.taken[0].text_head, "Big\rxxxx");
  EXPECT_EQ(visit.taken[0].text_tail, "xxxxxxxx");
  EXPECT_EQ(visit.taken[1].offset, second_offset);
  EXPECT_EQ(visit.taken[1].text_head, "Second\r");
  EXPECT_EQ(visit.taken[2].offset, third_offset);
  EXPECT_EQ(visit.taken[2].cut_fields, 1 << static_cast<int>(HeaderField::subject));
  EXPECT_EQ(visit.taken[2].subject, third.subject.substr(0, kSubjectFieldSize - 1));
  EXPECT_EQ(visit.taken[2].text_length, static_cast<int64_t>(third.text.size()));
  EXPECT_EQ(visit.taken[2].text_head, third.text.substr(0, 8));
  EXPECT_EQ(visit.taken[2].text_tail, third.text.substr(third.text.size() - 8));
}

TEST(PacketReader, FailureWhileHandlingAMessageStopsThePacket) {
  PacketBuilder b;
  for (int i = 0; i < 4; ++i) b.message("text\r");
  // The second message posts a failure, so the remaining two are not delivered. The end state
  // stays at none, because the packet was neither finished nor found damaged.
  Outcome o = read_packet_file(b.bytes(), 20000, Moves::none, 2);
  EXPECT_EQ(o.messages.size(), 2u);
  EXPECT_EQ(o.failure, "MLP016 No seenbys in message\n");
  EXPECT_EQ(o.end, PacketEnd::none);
}

TEST(PacketReader, DebugListsTheHeaderWithMonthsFromOne) {
  // The month is stored counting from 0: 2 is printed as 03, while the header handed to the
  // visitor keeps the 2.
  PacketBuilder b({2, 250, 100, 0}, {2, 250, 200, 0}, {1995, 2, 5, 7, 8, 9});
  b.message("x\r").terminator();
  ::ulvane::testing::capture_stdout();
  Outcome o = read_packet_file(b.bytes(), 20000, Moves::none, 0, true);
  EXPECT_EQ(::ulvane::testing::captured_stdout(),
            "packet going from 2:250/100.0 to 2:250/200.0\n"
            "packet created on 1995-03-05 07:08:09\n");
  EXPECT_EQ(o.header.orig_node, 100);
  EXPECT_EQ(o.header.dest_node, 200);
  EXPECT_EQ(o.header.month, 2);
  EXPECT_EQ(o.messages.size(), 1u);
}

}  // namespace
}  // namespace ulvane
