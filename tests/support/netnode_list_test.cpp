#include "support/netnode_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/memory.h"
#include "support/messages.h"

namespace ulvane {
namespace {

// A list created through allocate and given back at the end of the test.
struct ScopedList {
  explicit ScopedList(platform_int capacity) {
    error_flag = 0;
    EXPECT_TRUE(list.create(capacity));
    EXPECT_EQ(error_flag, 0);
  }
  NetNodeList list;
};

std::string entries_of(const NetNodeList& list) {
  std::string text;
  for (platform_uint i = 0; i < list.count; ++i) {
    text += "(" + std::to_string(list.items[i].net) + "," + std::to_string(list.items[i].node) + ")";
  }
  return text;
}

std::vector<std::string> render_all(NetNodeList& list, size_t size) {
  std::vector<std::string> lines;
  std::vector<char> buffer(size);
  for (int guard = 0; guard < 10000; ++guard) {
    if (list.render_line(buffer.data(), size)) {
      EXPECT_STREQ(buffer.data(), "");
      EXPECT_EQ(list.cursor, 0u);
      return lines;
    }
    lines.push_back(buffer.data());
  }
  ADD_FAILURE() << "render_line never gave true";
  return lines;
}

FidoAddress address(int zone, int net, int node, int point) {
  FidoAddress a;
  a.zone = static_cast<platform_int>(zone);
  a.net = static_cast<platform_int>(net);
  a.node = static_cast<platform_int>(node);
  a.point = static_cast<platform_int>(point);
  a.domain.assign("fidonet");
  return a;
}

void add(NetNodeList& list, int net, int node) {
  list.items[list.count++] = NetNode{static_cast<platform_int>(net), static_cast<platform_int>(node)};
}

// Each row: the lines behind their prefix, read in turn after clear.
TEST(NetNodeListParse, ReadsTheEntriesOfLines) {
  const std::string huge(4000, '9');  // wraps to -1 in either width
  struct {
    std::vector<std::string> lines;
    std::string expected;
  } cases[] = {
      {{" 250/100 101 300/5\r"}, "(250,100)(250,101)(300,5)"},
      {{" 250/100 101 300/5\r", " 7\r"}, "(250,100)(250,101)(300,5)(300,7)"},
      {{" 250/100 101\r", " 102\r"}, "(250,100)(250,101)(250,102)"},
      {{" 5\r"}, "(0,5)"},
      {{" 250/\r"}, "(250,0)"},
      {{" 250/100.1 7\r"}, ""},
      {{" 2:250/100\r"}, ""},
      {{" 250/100 1.5 7\r"}, "(250,100)"},
      {{" 250/100 101"}, "(250,100)"},  // the NUL drops the number being read
      {{" 250/100\t101\r"}, ""},
      {{" 250/100\r\n 7\r"}, "(250,100)"},  // the CR ends the line
      {{" 250/100  101 \r"}, "(250,100)(250,101)"},
      {{" 250/100 250/100\r"}, "(250,100)(250,100)"},
      {{" 250/100 300/\r"}, "(250,100)(300,0)"},
      {{" /5\r"}, "(0,5)"},
      {{"\r"}, ""},
      {{""}, ""},
      {{" 018446744073709551617/1\r"}, "(1,1)"},  // 2^64 + 1
      {{" " + huge + "/" + huge + "\r"}, "(-1,-1)"},
      {{" 65536/65537\r"}, kPlatformBits == 16 ? "(0,1)" : "(65536,65537)"},
      {{" 4294967295/32768\r"}, kPlatformBits == 16 ? "(-1,-32768)" : "(-1,32768)"},
  };
  ScopedList scoped(500);
  NetNodeList& list = scoped.list;
  for (const auto& c : cases) {
    list.clear();
    for (const auto& line : c.lines) list.parse_entries(line.c_str());
    EXPECT_EQ(entries_of(list), c.expected) << c.lines[0];
    EXPECT_FALSE(list.overflowed);
  }
}

TEST(NetNodeListRender, ExampleLines) {
  ScopedList scoped(500);
  NetNodeList& list = scoped.list;

  EXPECT_TRUE(render_all(list, 69).empty());  // an empty list gives true at once

  add(list, 250, 100);
  add(list, 250, 101);
  add(list, 300, 5);
  EXPECT_EQ(render_all(list, 69), std::vector<std::string>{"250/100 101 300/5"});

  list.clear();
  for (int node = 100; node <= 129; ++node) add(list, 250, node);
  std::vector<std::string> lines = render_all(list, 69);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "250/100 101 102 103 104 105 106 107 108 109 110 111 112 113 114 115");
  EXPECT_EQ(lines[0].size(), 67u);
  EXPECT_EQ(lines[1], "250/116 117 118 119 120 121 122 123 124 125 126 127 128 129");

  struct {
    std::vector<NetNode> entries;
    std::string line;
  } cases[] = {
      {{{0, 5}}, "5"},
      {{{0, 5}, {0, 6}, {250, 1}, {0, 7}}, "5 6 250/1 0/7"},
      {{{250, 0}, {250, 0}}, "250/0 0"},
      {{{-1, 5}, {-1, -2}},
       kPlatformBits == 16 ? "65535/5 65534" : "4294967295/5 4294967294"},
      {{{-32768, 32767}}, kPlatformBits == 16 ? "32768/32767" : "4294934528/32767"},
  };
  for (const auto& c : cases) {
    list.clear();
    for (const auto& e : c.entries) add(list, e.net, e.node);
    EXPECT_EQ(render_all(list, 69), std::vector<std::string>{c.line});
  }
}

// Every entry once, in list order, no line over size - 1, and the lines read
// back to the same entries, extreme numbers included.
TEST(NetNodeListRender, LinesReadBackToTheSameEntries) {
  ScopedList scoped(500);
  ScopedList readback(500);
  for (size_t size : {size_t{22}, size_t{69}, size_t{70}, size_t{200}}) {
    NetNodeList& list = scoped.list;
    list.clear();
    for (int i = 0; i < 500; ++i) {
      int net = (i / 7) * 37 - 300;
      int node = i % 3 == 0 ? -1 - i : i * 1013;
      if (i % 50 == 0) net = 0;
      if (i % 77 == 0) node = 0;
      add(list, net, node);
    }
    readback.list.clear();
    for (const std::string& line : render_all(list, size)) {
      EXPECT_LE(line.size(), size - 1);
      readback.list.current_net = 0;  // each line starts afresh
      readback.list.parse_entries((" " + line + "\r").c_str());
    }
    EXPECT_EQ(entries_of(readback.list), entries_of(list)) << "size " << size;
  }
}

TEST(NetNodeListRender, SizeBelowTheLongestEntryWritesNothing) {
  ScopedList scoped(10);
  NetNodeList& list = scoped.list;
  add(list, 250, 100);
  char buffer[8] = "xxxxxxx";
  EXPECT_TRUE(list.render_line(buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(list.render_line(buffer + 1, 0));  // nothing at all is written
  EXPECT_EQ(buffer[1], 'x');
  EXPECT_EQ(list.cursor, 0u);
}

TEST(NetNodeList, AddUniqueAndSort) {
  ScopedList scoped(50);
  NetNodeList& list = scoped.list;
  list.parse_entries(" 300/5 250/101 100 100 -1\r");  // "-" stops the line
  list.parse_entries(" 250/100\r");
  EXPECT_EQ(entries_of(list), "(300,5)(250,101)(250,100)(250,100)(250,100)");

  EXPECT_TRUE(list.add_unique(address(2, 250, 100, 5)));  // zone and point play no part
  EXPECT_TRUE(list.add_unique(address(1, 300, 5, 0)));
  EXPECT_EQ(list.count, 5u);
  EXPECT_FALSE(list.add_unique(address(2, 250, 99, 0)));
  EXPECT_FALSE(list.add_unique(address(2, -7, 3, 0)));
  EXPECT_EQ(list.count, 7u);

  list.sort();
  EXPECT_EQ(entries_of(list), "(-7,3)(250,99)(250,100)(250,100)(250,100)(250,101)(300,5)");
  EXPECT_FALSE(list.overflowed);

  list.cursor = 3;
  list.current_net = 250;
  list.clear();
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.cursor, 0u);
  EXPECT_EQ(list.current_net, 0);
}

// Nothing is ever written beyond capacity: the list keeps the first entries
// and says that it dropped some. The items here sit in a larger array whose
// tail must stay untouched.
TEST(NetNodeList, SixHundredSeenbysIntoFiveHundred) {
  constexpr int kCapacity = 500;
  std::vector<NetNode> storage(kCapacity + 20, NetNode{12345, 12345});
  NetNodeList list;
  list.items = storage.data();
  list.capacity = kCapacity;
  list.clear();

  std::string line;
  for (int node = 1; node <= 600; ++node) {
    line += " 250/" + std::to_string(node);
    if (node % 12 == 0) {  // twelve entries a line
      list.parse_entries((line + "\r").c_str());
      line.clear();
    }
  }
  EXPECT_EQ(list.count, 500u);
  EXPECT_TRUE(list.overflowed);
  for (int i = 0; i < kCapacity; ++i) {
    ASSERT_EQ(list.items[i].net, 250);
    ASSERT_EQ(list.items[i].node, i + 1);
  }
  for (int i = kCapacity; i < kCapacity + 20; ++i) ASSERT_EQ(storage[i].net, 12345);

  EXPECT_TRUE(list.add_unique(address(2, 250, 7, 0)));    // present: still found
  EXPECT_FALSE(list.add_unique(address(2, 250, 700, 0)));  // full: not added
  EXPECT_EQ(list.count, 500u);
  for (int i = kCapacity; i < kCapacity + 20; ++i) ASSERT_EQ(storage[i].net, 12345);

  list.clear();
  EXPECT_FALSE(list.overflowed);
  for (int node = 1; node <= kCapacity; ++node) EXPECT_FALSE(list.add_unique(address(2, 1, node, 0)));
  EXPECT_FALSE(list.overflowed);  // exactly full is not overflowed
  EXPECT_FALSE(list.add_unique(address(2, 1, 501, 0)));
  EXPECT_TRUE(list.overflowed);
}

TEST(NetNodeList, CreateAndAnEmptyCapacity) {
  ScopedList seenby(500);
  EXPECT_NE(seenby.list.items, nullptr);
  EXPECT_EQ(seenby.list.capacity, 500);
  EXPECT_EQ(seenby.list.count, 0u);

  ScopedList none(0);
  EXPECT_EQ(none.list.capacity, 0);
  none.list.parse_entries(" 1/2\r");
  EXPECT_FALSE(none.list.add_unique(address(1, 1, 3, 0)));
  EXPECT_EQ(none.list.count, 0u);
  EXPECT_TRUE(none.list.overflowed);
}

// A packed message: header bytes (no carriage return among them, NULs
// included) and then the text with its terminating NUL.
struct Message {
  explicit Message(const std::string& text)
      : bytes(std::string("\x02\x00\x64\x00hdr\x00to\x00", 11) + text) {}
  const char* start() const { return bytes.data(); }
  const char* nul() const { return bytes.data() + bytes.size(); }
  size_t offset(const char* p) const { return static_cast<size_t>(p - bytes.data()); }
  size_t find(const std::string& what) const { return bytes.find(what); }
  std::string bytes;
};

const std::string kSeenby = "SEEN-BY:";
const std::string kPath = "\x01PATH:";

TEST(FindLineBlock, Examples) {
  const std::string end_marker = "<NUL>";
  struct {
    std::string text;
    std::string prefix;
    BlockSearch result;
    int lines;
    std::string first_line;  // text at which first_line points (found only)
    std::string block_end;   // text at which block_end points, or <NUL>
  } cases[] = {
      {"AREA:TEST\rHello\r * Origin: x (2:250/100)\rSEEN-BY: 250/100 101\rSEEN-BY: 300/5\r"
       "\x01PATH: 250/100\r",
       kSeenby, BlockSearch::found, 2, "SEEN-BY: 250/100 101\r", "\x01PATH: 250/100\r"},
      {"AREA:TEST\rHello\r * Origin: x (2:250/100)\rSEEN-BY: 250/100 101\rSEEN-BY: 300/5\r"
       "\x01PATH: 250/100\r",
       kPath, BlockSearch::found, 1, "\x01PATH: 250/100\r", end_marker},
      {"AREA:TEST\rHello\r", kSeenby, BlockSearch::absent, 0, "", ""},
      {"AREA:TEST\rSEEN-BY: 250/100\r", kSeenby, BlockSearch::too_many, 1, "SEEN-BY: 250/100\r", ""},
      {"AREA:TEST SEEN-BY: 250/100", kSeenby, BlockSearch::absent, 0, "", ""},
      {"", kSeenby, BlockSearch::absent, 0, "", ""},
      // The last line lacks its carriage return: it is no part of any block.
      {"AREA:X\rbody\rSEEN-BY: 1/2", kSeenby, BlockSearch::absent, 0, "", ""},
      // Lines below the block lie behind block_end.
      {"AREA:X\rbody\rSEEN-BY: 1/2\r\x01PATH: 1/2\r\rtrailing", kSeenby, BlockSearch::found, 1,
       "SEEN-BY: 1/2\r", "\x01PATH: 1/2\r\r"},
      // Two blocks: only the lower one.
      {"AREA:X\rSEEN-BY: 1/1\rbody\rSEEN-BY: 1/2\rSEEN-BY: 1/3\rend\r", kSeenby, BlockSearch::found, 2,
       "SEEN-BY: 1/2\r", "end\r"},
      // Line feeds after the carriage returns belong to the line ends.
      {"AREA:X\r\nbody\r\nSEEN-BY: 1/2\r\nSEEN-BY: 1/3\r\n\x01PATH: 1/2\r\n", kSeenby,
       BlockSearch::found, 2, "SEEN-BY: 1/2\r\n", "\x01PATH: 1/2\r\n"},
      {"AREA:X\r\nbody\r\nSEEN-BY: 1/2\r\nSEEN-BY: 1/3\r\n\x01PATH: 1/2\r\n", kPath,
       BlockSearch::found, 1, "\x01PATH: 1/2\r\n", end_marker},
      // Case counts; the prefix must begin the line.
      {"AREA:X\rbody\rseen-by: 1/2\r SEEN-BY: 1/3\r", kSeenby, BlockSearch::absent, 0, "", ""},
      // A prefix longer than what is left of the text is no match.
      {"AREA:X\rbody\rSEEN\r", kSeenby, BlockSearch::absent, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Message m(c.text);
    LineBlock block;
    BlockSearch result = find_line_block(m.start(), m.nul(), c.prefix.data(), c.prefix.size(), block);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(block.line_count, c.lines);
    if (c.result == BlockSearch::absent) continue;
    EXPECT_EQ(m.offset(block.first_line), m.find(c.first_line));
    if (c.result != BlockSearch::found) continue;
    if (c.block_end == end_marker) {
      EXPECT_EQ(block.block_end, m.nul());
    } else {
      EXPECT_EQ(m.offset(block.block_end), m.find(c.block_end));
    }
  }
}

TEST(FindLineBlock, RegionStart) {
  const std::string text = "AREA:X\rbody\rSEEN-BY: 1/2\rSEEN-BY: 1/3\r";
  Message m(text);
  const size_t first = m.find("SEEN-BY: 1/2");
  const size_t cr_above = m.find("\rbody");  // the carriage return in front of the line above
  LineBlock block;
  // That carriage return must lie inside the region, behind its start.
  EXPECT_EQ(find_line_block(m.start() + cr_above - 1, m.nul(), kSeenby.data(), 8, block),
            BlockSearch::found);
  EXPECT_EQ(block.line_count, 2);
  EXPECT_EQ(find_line_block(m.start() + cr_above, m.nul(), kSeenby.data(), 8, block),
            BlockSearch::too_many);
  EXPECT_EQ(block.line_count, 2);
  EXPECT_EQ(m.offset(block.first_line), first);
  // A carriage return exactly at the region start is not looked behind.
  EXPECT_EQ(find_line_block(m.start() + first - 1, m.nul(), kSeenby.data(), 8, block),
            BlockSearch::too_many);
  EXPECT_EQ(block.line_count, 1);
  EXPECT_EQ(find_line_block(m.start() + first + 3, m.nul(), kSeenby.data(), 8, block),
            BlockSearch::too_many);
  EXPECT_EQ(block.line_count, 1);
  EXPECT_EQ(m.offset(block.first_line), m.find("SEEN-BY: 1/3"));
  // No text inside the region.
  EXPECT_EQ(find_line_block(m.nul(), m.nul(), kSeenby.data(), 8, block), BlockSearch::absent);
  EXPECT_EQ(find_line_block(m.nul() + 1, m.nul(), kSeenby.data(), 8, block), BlockSearch::absent);
  EXPECT_EQ(block.line_count, 0);
}

}  // namespace
}  // namespace ulvane
