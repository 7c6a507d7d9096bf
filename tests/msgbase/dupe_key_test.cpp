// Dupe keys: which MSGIDs and which texts count as the same message, and a
// text handed over in pieces split anywhere.
#include "msgbase/dupe_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ulvane {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The check here is non-fatal, so when no key comes back the failure is recorded and value_or
// supplies a default key, which avoids reading an empty optional. Two such defaults may compare
// equal, but the test has already failed by then.
DupeKey msgid_key(std::string_view tag, std::string_view msgid) {
  std::optional<DupeKey> key = dupe_key_from_msgid(tag, msgid);
  EXPECT_TRUE(key.has_value()) << msgid;
  return key.value_or(DupeKey{});
}

TEST(DupeKey, MsgidKeys) {
  struct {
    std::string_view tag_a;
    std::string_view msgid_a;
    std::string_view tag_b;
    std::string_view msgid_b;
    bool same;
  } cases[] = {
      {"FIDO.TEST", "2:250/100 1a2b3c4d", "FIDO.TEST", "2:250/100 1a2b3c4d", true},
      {"FIDO.TEST", "2:250/100 1a2b3c4d", "fido.test", "2:250/100 1a2b3c4d", true},
      {"FIDO.TEST", "2:250/100 1a2b3c4d", " Fido.Test\t", "2:250/100 1a2b3c4d", true},
      {"FIDO.TEST", "2:250/100@fidonet 1a2b3c4d", "FIDO.TEST", "2:250/100@FidoNet 1A2B3C4D", true},
      {"FIDO.TEST", "2:250/100 1a2b3c4d", "FIDO.TEST", "  2:250/100 \t 1a2b3c4d \r", true},
      {"FIDO.TEST", "2:250/100 1a2b3c4d", "FIDO.TEST", "2:250/100 1a2b3c4d\0junk"sv, true},
      {"FIDO.TEST", "2:250/100 1a2b3c4d", "OTHER.ECHO", "2:250/100 1a2b3c4d", false},
      {"FIDO.TEST", "2:250/100 1a2b3c4d", "FIDO.TEST", "2:250/100 1a2b3c4e", false},
      {"FIDO.TEST", "2:250/100 1a2b3c4d", "FIDO.TEST", "2:250/101 1a2b3c4d", false},
      {"FIDO.TEST", "2:250/100 1a2b3c4d", "FIDO.TEST", "2:250/100 1a2b3c4d 2", false},
      // The tag ends where the MSGID begins.
      {"AB", "C 1", "ABC", " 1", false},
  };
  for (const auto& c : cases) {
    // The comparison is reduced to a bool so that one table holds both matching and differing
    // pairs. The last row guards the border between the two inputs: "AB" + "C 1" and "ABC" + " 1"
    // both join to "ABC 1", yet must give different keys.
    EXPECT_EQ(msgid_key(c.tag_a, c.msgid_a) == msgid_key(c.tag_b, c.msgid_b), c.same)
        << c.tag_a << "/" << c.msgid_a << " against " << c.tag_b << "/" << c.msgid_b;
  }
}

TEST(DupeKey, BlankMsgidGivesNoKey) {
  // The s suffix keeps the bytes behind a NUL in the string. In the last entry only a space stands
  // before the NUL, so it must count as blank although "1a2b" follows.
  for (std::string_view msgid : {""s, "   "s, "\t\r\n"s, " \0 1a2b"s}) {
    EXPECT_FALSE(dupe_key_from_msgid("FIDO.TEST", msgid).has_value()) << msgid;
  }
}

// The value starts right after the colon, with its space kept, and runs to a CR, an LF or the end
// of the text. The kludge counts only at the start of a line, in capitals and before any NUL.
TEST(DupeKey, FindMsgid) {
  struct {
    std::string text;
    std::optional<std::string> value;
  } cases[] = {
      {"AREA:X\r\x01MSGID: 2:250/100 1a2b\r\x01PID: p\rHello\r", " 2:250/100 1a2b"},
      {"\x01MSGID: 1:2/3 4\r\nHello\r", " 1:2/3 4"},
      {"AREA:X\n\x01MSGID: 1:2/3 4\n", " 1:2/3 4"},
      {"AREA:X\r\x01MSGID: 1:2/3 cut", " 1:2/3 cut"},
      {"AREA:X\rsee \x01MSGID: 1:2/3 4\r\x01MSGID: 5:6/7 8\r", " 5:6/7 8"},
      {"AREA:X\r\x01PID: p\rHello\r", std::nullopt},
      {"AREA:X\rHi\0\x01MSGID: 1:2/3 4\r"s, std::nullopt},
      {"AREA:X\r\x01msgid: 1:2/3 4\r", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> found = find_msgid(c.text);
    // This has to be an ASSERT: the comparison below reads c.value whenever something was found,
    // and that is valid only if both sides agree on presence.
    ASSERT_EQ(found.has_value(), c.value.has_value()) << c.text;
    if (found) {
      EXPECT_EQ(*found, *c.value);
    }
  }
}

struct Message {
  std::string tag = "FIDO.TEST";
  std::string from = "Anna Writer";
  std::string to = "All";
  std::string subject = "Greetings";
  std::string date = "01 Jan 95  12:34:56";
  std::string text;
};

const std::string kBody = "Hello\rWorld\r\r--- Ed 1.0\r * Origin: A node (2:250/100)\r";
// This initializer reads kBody, so kBody must stay defined above it.
const std::string kText = "AREA:FIDO.TEST\r\x01MSGID: 2:250/100 1\r\x01PID: Ed 1.0\r" + kBody +
                          "SEEN-BY: 250/100 200\r\x01PATH: 250/100\r";

// Splits are byte offsets in ascending order, none beyond the text's size. For nine bytes, {2, 5}
// feeds bytes 0-1, 2-4 and 5-8. Two equal offsets give an empty piece, while a descending pair
// would make split - at wrap around.
DupeKey content_key(const Message& m, const std::vector<size_t>& splits = {}) {
  ContentKeyBuilder builder(m.tag, m.from, m.to, m.subject, m.date);
  size_t at = 0;
  for (size_t split : splits) {
    builder.add_text(std::string_view(m.text).substr(at, split - at));
    at = split;
  }
  // The rest always goes in here: the whole text when there are no splits, or an empty piece when
  // the last split equals the size.
  builder.add_text(std::string_view(m.text).substr(at));
  return builder.finish();
}

Message with_text(std::string text) {
  Message m;
  m.text = std::move(text);
  return m;
}

TEST(DupeKey, CopiesFromDifferentLinksHaveOneContentKey) {
  Message base = with_text(kText);
  Message other_header = base;
  other_header.tag = "fido.test";
  const Message copies[] = {
      with_text("AREA:FIDO.TEST\r\x01MSGID: 2:250/100 1\r\x01PID: Ed 1.0\r" + kBody +
                "SEEN-BY: 250/100 200 300\rSEEN-BY: 251/1\r\x01PATH: 250/100 300\r\x01PATH: 251/1\r"),
      with_text("AREA:FIDO.TEST\r\x01MSGID: 2:250/100 1\r\x01PID: Ed 1.0\r\x01TZUTC: 0100\r" + kBody +
                "SEEN-BY: 250/100 200\r\x01PATH: 250/100\r\x01Via 2:250/300 @19950101.123456 Tosser\r"),
      with_text("AREA:FIDO.TEST\r\n\x01MSGID: 2:250/100 1\r\n\x01PID: Ed 1.0\r\nHello\r\nWorld\r\n\r\n"
                "--- Ed 1.0\r\n * Origin: A node (2:250/100)\r\nSEEN-BY: 250/100 200\r\n\x01PATH: 250/100\r\n"),
      with_text("AREA:FIDO.TEST\n\x01MSGID: 2:250/100 1\n\x01PID: Ed 1.0\nHello\nWorld\n\n--- Ed 1.0\n"
                " * Origin: A node (2:250/100)\n"),
      with_text("\x01MSGID: 2:250/100 1\r" + kBody),
      with_text(kBody.substr(0, kBody.size() - 1)),
      with_text(kBody + "\r\r\x01PATH: 1/2\r\r"),
      with_text(kText + "\0SEEN-BY: junk after the end\r"s),
      other_header,
  };
  DupeKey expected = content_key(base);
  for (const Message& copy : copies) EXPECT_EQ(content_key(copy), expected) << copy.text;
}

TEST(DupeKey, DifferentMessagesHaveDifferentContentKeys) {
  Message base = with_text(kText);
  std::vector<Message> others;
  // Each variant starts from a fresh copy of base, so it differs by one change only. If a searched
  // word were missing, replace would throw on npos instead of leaving the text unchanged.
  auto add = [&](auto change) {
    Message m = base;
    change(m);
    others.push_back(m);
  };
  add([](Message& m) { m.text.replace(m.text.find("World"), 5, "world"); });
  add([](Message& m) { m.text.replace(m.text.find("World"), 5, "Word"); });
  add([](Message& m) { m.text.replace(m.text.find("Hello\rWorld"), 11, "World\rHello"); });
  // A blank line inside the body counts, whereas extra blank lines at the end, as in the test
  // above, do not.
  add([](Message& m) { m.text.replace(m.text.find("Hello\r"), 6, "Hello\r\r"); });
  add([](Message& m) { m.text.replace(m.text.find("Hello\r"), 6, "Hello \r"); });
  // An AREA line is left out only at the head of the text; further down it is ordinary text.
  add([](Message& m) { m.text.replace(m.text.find("Hello\r"), 6, "Hello\rAREA:OTHER\r"); });
  // SEEN-B is a cut-off SEEN-BY and must still be hashed as text.
  add([](Message& m) { m.text.replace(m.text.find("Hello\r"), 6, "Hello\rSEEN-B\r"); });
  add([](Message& m) { m.text.replace(m.text.find("Hello\r"), 6, "Hel\rlo\r"); });
  // Text that follows the SEEN-BY and PATH lines still counts.
  add([](Message& m) { m.text += "P.S.\r"; });
  add([](Message& m) { m.tag = "OTHER.ECHO"; });
  add([](Message& m) { m.from = "Anna Writes"; });
  add([](Message& m) { m.to = "Bob"; });
  add([](Message& m) { m.subject = "Re: Greetings"; });
  add([](Message& m) { m.date = "01 Jan 95  12:34:57"; });
  add([](Message& m) { std::swap(m.from, m.to); });
  DupeKey key = content_key(base);
  for (size_t i = 0; i < others.size(); ++i) EXPECT_NE(content_key(others[i]), key) << i;
  // Distinct among themselves too.
  for (size_t i = 0; i < others.size(); ++i) {
    // Starting at i + 1 compares each pair once, 105 pairs for the 15 variants. It catches two
    // changes that both alter the key but to the same value.
    for (size_t j = i + 1; j < others.size(); ++j) {
      EXPECT_NE(content_key(others[i]), content_key(others[j])) << i << " " << j;
    }
  }
}

TEST(DupeKey, ContentKeyDoesNotDependOnWhereTheTextIsSplit) {
  // The second text puts line starts that are easily confused, and CR LF pairs, where a split can
  // cut through them.
  for (std::string text : {kText, "AREA:FIDO.TEST\r\nSEEN-BY: 1/2\r\nSEEN-B\r\n\x01X\r\nEnd\r\n\r\n"s}) {
    Message m = with_text(text);
    DupeKey whole = content_key(m);
    for (size_t a = 0; a <= text.size(); ++a) {
      // Up to three pieces, with b moving in steps of 5 to limit the run time. When a equals b the
      // middle piece is empty.
      for (size_t b = a; b <= text.size(); b += 5) ASSERT_EQ(content_key(m, {a, b}), whole) << a << " " << b;
    }
    // Offsets 1 to size - 1 make each piece a single byte, so no line start or line end arrives in
    // one call.
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < text.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(content_key(m, every_byte), whole);
  }
}

TEST(DupeKey, MsgidAndContentKeysNeverMeet) {
  // The same bytes under both kinds give different keys.
  Message m = with_text("1");
  // The defaults are overwritten because header fields present on one side only could make the
  // keys differ by themselves and hide a clash between the kinds.
  m.tag = "";
  m.from = m.to = m.subject = m.date = "";
  EXPECT_NE(content_key(m), msgid_key("", "1"));
}

}  // namespace
}  // namespace ulvane
