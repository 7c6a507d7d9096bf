// Any bytes as a packet file: read once through a small window that the first
// input byte sizes (101..4096 bytes of buffer) with a visitor that steps about
// long texts, and once through the default 20000 bytes reading in place. Both
// must stop, stay in bounds, and agree on every message and on the ending. A
// header that a window cannot hold is cut to the FTS-0001 sizes, so the header
// texts are compared at those sizes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packet/packet_reader.h"
#include "support/memory.h"
#include "support/messages.h"
#include "testing/temp_path.h"

using namespace ulvane;

namespace {

// Prints which rule broke before aborting, as the fuzzer then keeps the input as a crash. Unlike
// assert, it stays in force when NDEBUG is set.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "packet_reader_fuzz: %s\n", what);
    std::abort();
  }
}

// What one pass yields. Each message is flattened to one byte string, so two passes compare with a
// plain ==.
struct Result {
  std::vector<std::string> messages;
  PacketEnd end = PacketEnd::none;
  PacketDamage damage = PacketDamage::none;
  int64_t end_offset = 0;
  bool failed = false;
};

struct Visit {
  PacketReader* reader;
  Result* result;
  bool step_about;
};

// Holds the reader to window_start <= piece_start <= valid_end <= window_end, with a 0 byte at
// valid_end. A null text_end means that the text runs on beyond the window. A set one must lie
// strictly before valid_end, since the text's own NUL is data and not the 0 byte that closes the
// window.
void check_cursor(const PacketReader& r) {
  check(r.valid_end >= r.window_start && r.valid_end <= r.window_end, "valid_end outside the window");
  check(*r.valid_end == 0, "no 0 byte at valid_end");
  check(r.piece_start >= r.window_start && r.piece_start <= r.valid_end, "piece_start outside the data");
  if (r.text_end) {
    check(r.text_end >= r.piece_start && r.text_end < r.valid_end, "text_end outside the data");
    check(*r.text_end == 0, "text_end not on a NUL");
  }
}

// Joins the text from piece_start on. While text_end is null the whole piece up to valid_end
// belongs to the text, and advance_full brings the next piece; the last piece stops at text_end.
std::string walk_text(PacketReader& r) {
  check_cursor(r);
  if (r.text_end) return std::string(r.piece_start, r.text_end);
  std::string text(r.piece_start, r.valid_end);
  while (!r.text_end) {
    advance_full(r);
    check(!error_flag, "failure while walking a text");
    // An empty window means that the data ran out before the text's NUL. Without this check the
    // loop would go on forever.
    check(r.valid_end != r.window_start, "text end never reached");
    check_cursor(r);
    text.append(r.piece_start, r.text_end ? r.text_end : r.valid_end);
  }
  return text;
}

// Builds the record of one message: type, words, the four header texts with a line feed after
// each, then the text. When stepping about, it first moves the window away and rewinds, so the
// record also proves that nothing was lost on the way.
void on_message(void* context) {
  auto* v = static_cast<Visit*>(context);
  PacketReader& r = *v->reader;
  check(r.message_start != nullptr, "no message start");
  check_cursor(r);
  // The length is given because the second byte is a NUL, at which a plain C string would end.
  std::string record("\x02\x00", 2);
  record.append(reinterpret_cast<const char*>(r.words), kMessageWordsSize);
  // A header in place has its words right behind the two type bytes. For a copied header
  // message_start need not point at those bytes, so there is nothing to compare.
  if (!r.header_copied) check(std::memcmp(r.message_start + 2, r.words, kMessageWordsSize) == 0, "words differ");
  if (v->step_about) {
    if (!r.text_end) {
      seek_text_tail(r);
      check(r.text_end != nullptr, "seek_text_tail found no end");
      check_cursor(r);
      // The end must lie at least half a window in, so that the stretch of text before it is in
      // view as well.
      check(static_cast<size_t>(r.text_end - r.window_start) >= r.half_window, "tail not in the second half");
    }
    advance_half(r);
    check_cursor(r);
    rewind_to_header(r);
    check(r.message_start != nullptr, "rewind lost the header");
    if (r.header_copied) {
      // With a copied header the rewound window begins at the text itself, so message_start and
      // text coincide there.
      check(r.message_start == r.window_start && r.text == r.window_start, "rewind lost the text's start");
    } else {
      check(std::memcmp(r.message_start, "\x02\x00", 2) == 0, "rewind lost the header");
    }
  }
  const struct {
    const char* text;
    HeaderField field;
    size_t size;
  } fields[] = {{r.date_text, HeaderField::date, kDateFieldSize},
                {r.to_name, HeaderField::to, kNameFieldSize},
                {r.from_name, HeaderField::from, kNameFieldSize},
                {r.subject, HeaderField::subject, kSubjectFieldSize}};
  for (const auto& f : fields) {
    size_t length = std::strlen(f.text);
    // The sizes count the closing NUL, so a cut text has exactly size - 1 characters. Below, the
    // longer text of a window that cut nothing is shortened to the same length, or the two records
    // would differ.
    check(!field_was_cut(r, f.field) || length == f.size - 1, "a cut text is not of its FTS-0001 size");
    check(r.header_copied || !field_was_cut(r, f.field), "a text cut in place");
    record.append(f.text, std::min(length, f.size - 1));
    record += '\n';
  }
  record += walk_text(r);
  v->result->messages.push_back(record);
  // Leave the window somewhere else: the next message must be found anyway.
  if (v->step_about && (r.message_number & 1)) advance_half(r);
}

// One file name serves the whole process and is made on first use. The exit handler is registered
// after path is constructed, so it runs before path is destroyed.
std::string packet_path() {
  static std::string path;
  if (path.empty()) {
    path = ulvane::testing::make_temp_file("ulvane-fuzz-");
    static std::string* keep = &path;
    std::atexit([] { std::remove(keep->c_str()); });
  }
  return path;
}

Result read_with(const std::string& path, size_t buffer_bytes, bool step_about) {
  // Exactly buffer_bytes, so that an overrun of the buffer is caught.
  char* memory = static_cast<char*>(allocate(buffer_bytes));
  PacketReader reader;
  reader.init();
  reader.set_buffer_size(buffer_bytes);
  reader.use_buffer(memory);
  reader.prepare();

  Result result;
  Visit visit{&reader, &result, step_about};
  PacketVisitor visitor;
  visitor.context = &visit;
  visitor.on_message = on_message;
  open_packet(reader, path.c_str());
  read_packet(reader, false, visitor);
  // The outcome is saved before discard_message, because the check after closing expects a clear
  // flag.
  result.failed = error_flag != 0;
  discard_message();
  close_packet(reader);
  check(!error_flag, "closing failed");
  result.end = reader.end_state;
  result.damage = reader.damage;
  result.end_offset = reader.end_offset;
  release(memory);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Multiplying before dividing keeps the steps fine: byte 0 gives 101, byte 128 gives 101 + 2005
  // = 2106 and byte 255 gives 4096.
  size_t small = 101 + (static_cast<size_t>(data[0]) * (4096 - 101)) / 255;
  std::string path = packet_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot write the packet");
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  error_flag = 0;
  Result a = read_with(path, small, true);
  Result b = read_with(path, 20000, false);
  size_t packet_size = size - 1;

  // With the large window, a file shorter than the packet header is the one permitted cause of
  // failure, and it must fail.
  check(b.failed == (packet_size < kPacketHeaderSize), "large window failed on a readable packet");
  if (a.failed) {
    // The small pass may also fail when its buffer less 100 bytes cannot hold the packet header: a
    // buffer of 101 leaves 1. Nothing is left to compare then.
    check(small - 100 < kPacketHeaderSize || packet_size < kPacketHeaderSize, "small window failed");
    return 0;
  }
  check(a.messages == b.messages, "the two windows read different messages");
  check(a.end == b.end && a.damage == b.damage && a.end_offset == b.end_offset, "the two windows end differently");
  check(packet_size < kPacketHeaderSize || a.end != PacketEnd::none, "reading stopped without a reason");
  return 0;
}
