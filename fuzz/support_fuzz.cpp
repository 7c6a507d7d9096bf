// Feeds arbitrary bytes to the support parsers that read text from packets:
// the address parser, both date readers, the SEEN-BY/PATH lists and the
// line-block search. Besides memory safety it checks the contracts the
// callers rely on and traps when one is broken.
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/messages.h"
#include "support/fido_address.h"
#include "support/message_date.h"
#include "support/netnode_list.h"

using namespace ulvane;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Hands out the next of three static slots. There is no room for a fourth call; the callers keep
// their lists in static references, so each slot is made once per process.
NetNodeList& make_list(platform_int capacity) {
  static NetNodeList lists[3];
  static int made = 0;
  NetNodeList& list = lists[made++];
  check(list.create(capacity));
  return list;
}

void fuzz_address(const char* text, const uint8_t* data, size_t size) {
  AddressParser parser;
  parser.reset();
  parser.parse(text);
  check(parser.current.domain.size() <= 14);
  check(std::memcmp(text, data, size) == 0);  // the text is left as it was
}

// Each field is checked on its own; the day is not held against the length of the month.
void check_date(const MessageDate& d) {
  check(d.month >= 1 && d.month <= 12);
  check(d.day >= 1 && d.day <= 31);
  check(d.hour >= 0 && d.hour <= 23);
  check(d.minute >= 0 && d.minute <= 59);
  check(d.second >= 0 && d.second <= 59);
  check(d.year >= 1900 && d.year <= 2099);
}

// Both readers get each text with a year on either side of 2000. The strict one must report a
// failure with DTS001, the loose one must fail without setting error_flag.
void fuzz_dates(const char* text) {
  for (int year : {1995, 2024}) {
    error_flag = 0;
    MessageDate date;
    if (parse_fido_date(text, date, year)) {
      check(error_flag == 0);
      check_date(date);
    } else {
      check(error_flag == 1 && pending_message_is(code::DTS001));
      // Needed before the loose reader runs, as its check expects error_flag to be 0.
      discard_message();
    }
    if (parse_loose_date(text, date, year)) check_date(date);
    check(error_flag == 0);
  }
}

// Renders the list at size, checks every line and reads the lines back.
void fuzz_render(NetNodeList& list, size_t size, NetNodeList& readback) {
  // At least one byte, so that data() points at real storage even when size is 0.
  std::vector<char> buffer(size ? size : 1);
  readback.clear();
  size_t calls = 0;
  // render_line returns false as long as it delivers a line and true once the list is done.
  while (!list.render_line(buffer.data(), size)) {
    check(++calls <= list.count);  // each call advances
    check(std::strlen(buffer.data()) <= size - 1);
    std::vector<char> line(1, ' ');
    // The line gets a blank in front and a CR behind, as it would stand after its prefix in a
    // message.
    line.insert(line.end(), buffer.data(), buffer.data() + std::strlen(buffer.data()));
    line.push_back('\r');
    line.push_back('\0');
    // A line that left out its net and leaned on the line before would not read back equal.
    readback.current_net = 0;  // each line starts afresh
    readback.parse_entries(line.data());
  }
  // The cursor must be back at the start, because the same list is rendered again at another size.
  check(list.cursor == 0);
  if (size > 0) check(buffer[0] == '\0');
  // Below kMinLineSize the entries need not come back complete, so only the checks above apply.
  if (size < NetNodeList::kMinLineSize) return;
  check(readback.count == list.count);
  for (platform_uint i = 0; i < list.count; ++i) check(readback.items[i] == list.items[i]);
}

// An absent block must have no lines. Any other result must give a first line that carries the
// prefix inside the region, but block_end is used only when the result is found.
void fuzz_block(const char* region, const char* nul, const char* prefix, size_t prefix_length,
                NetNodeList& list) {
  LineBlock block;
  BlockSearch result = find_line_block(region, nul, prefix, prefix_length, block);
  if (result == BlockSearch::absent) {
    check(block.line_count == 0);
    return;
  }
  check(block.line_count >= 1);
  check(block.first_line >= region && block.first_line + prefix_length <= nul);
  check(std::memcmp(block.first_line, prefix, prefix_length) == 0);
  if (result != BlockSearch::found) return;
  check(block.block_end > block.first_line && block.block_end <= nul);

  // Read the block the way echomail tossing does.
  list.clear();
  const char* line = block.first_line;
  while (line < block.block_end) {
    list.parse_entries(line + prefix_length);
    const char* p = line;
    while (*p != '\r' && *p != '\0') ++p;
    // A NUL before any CR ends the walk, while CR LF counts as one line end.
    if (*p == '\0') break;
    line = p + 1;
    if (*line == '\n') ++line;
  }
  check(list.count <= static_cast<platform_uint>(list.capacity));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NetNodeList& seenby = make_list(500);
  static NetNodeList& path = make_list(50);
  static NetNodeList& readback = make_list(500);

  std::vector<char> copy(data, data + size);
  copy.push_back('\0');
  const char* text = copy.data();
  // Points at the appended NUL. The input may hold NULs of its own, so the end is taken from size
  // and not from strlen.
  const char* nul = text + size;

  fuzz_address(text, data, size);
  fuzz_dates(text);

  // Every line of the input as a list line, into both lists.
  for (NetNodeList* list : {&seenby, &path}) {
    list->clear();
    for (const char* line = text; line < nul;) {
      list->parse_entries(line);
      const char* cr = static_cast<const char*>(std::memchr(line, '\r', nul - line));
      if (!cr) break;
      line = cr + 1;
    }
    check(list->count <= static_cast<platform_uint>(list->capacity));
    FidoAddress self;
    self.net = 250;
    self.node = 300;
    // The list may already be full here, and adding one more address must still not pass its
    // capacity.
    list->add_unique(self);
    check(list->count <= static_cast<platform_uint>(list->capacity));
    list->sort();
    // Only a descending pair is an error; equal neighbours are allowed.
    for (platform_uint i = 1; i < list->count; ++i) check(!(list->items[i] < list->items[i - 1]));
  }
  fuzz_render(seenby, 69, readback);
  fuzz_render(path, 70, readback);
  // Sizes 0 to 79, taken from the first byte: 200 gives 40. Empty input gives 0.
  fuzz_render(seenby, size ? data[0] % 80 : 0, readback);

  // The second region starts 100 bytes in, or at the closing NUL for shorter input, which makes it
  // empty.
  const char* regions[] = {text, text + (size < 100 ? size : 100)};
  for (const char* region : regions) {
    // fuzz_block clears and refills the lists, so it comes after the rendering that needs their
    // contents. The prefix lengths leave out the NUL, and \x01 counts as one byte.
    fuzz_block(region, nul, "SEEN-BY:", 8, seenby);
    fuzz_block(region, nul, "\x01PATH:", 6, path);
  }
  return 0;
}
