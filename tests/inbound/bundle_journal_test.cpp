/*
 * Pins down the text form of the bundle journal and how it is refused when it is not whole. One
 * journal value and its exact text are checked against each other in both directions; the text is
 * then spoiled in one place at a time, and finally written to a directory and read back. Reading
 * tells three outcomes apart: no journal, a good one and a damaged one.
 */
#include "inbound/bundle_journal.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/testing.h"

namespace ulvane {
namespace {

using Kind = bundle::JournalEntry::Kind;

// One entry of each kind: a packet has no member name, a skipped entry has no file name, and the
// third has both. The negative second number shows that this field is signed.
const bundle::Journal kJournal{
    {1234, -5, 987654321},
    {{Kind::kPacket, 1, "6957b340.pkt", ""},
     {Kind::kSkipped, 2, "", "sub"},
     {Kind::kOther, 3, "0000ff9c.fr0.read.me", "read.me"}},
};

// The closing line repeats the number of entries, so a text that lost whole lines can be told from
// a complete one.
const char kText[] =
    "ulvane bundle journal 1\n"
    "bundle 1234 -5 987654321\n"
    "packet 1 6957b340.pkt\n"
    "skipped 2 sub\n"
    "other 3 0000ff9c.fr0.read.me read.me\n"
    "end 3\n";

TEST(BundleJournal, EncodesAndDecodesOneText) {
  EXPECT_EQ(bundle::encode_journal(kJournal), kText);
  bundle::Journal read;
  ASSERT_TRUE(bundle::decode_journal(kText, read));
  EXPECT_EQ(read, kJournal);
}

// Whatever is not a whole journal is none: the bundle is then unpacked anew.
TEST(BundleJournal, AnythingButAWholeJournalIsRefused) {
  const std::string whole = kText;
  // Replaces the first match only, and from must occur in the text, or replace throws. "read.me\n"
  // with its newline hits the member name at the line's end, not the file name before it.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = whole;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"cut before its end line", whole.substr(0, whole.find("end"))},
      {"cut within its last line", whole.substr(0, whole.size() - 1)},
      {"a count that does not match", with("end 3", "end 2")},
      {"a line after the end", whole + "packet 4 6957b341.pkt\n"},
      {"another version", with("journal 1", "journal 2")},
      {"a name that is a path", with("6957b340.pkt", "../x.pkt")},
      {"a hidden name", with("6957b340.pkt", ".x.pkt")},
      {"a name with a space", with("read.me\n", "read me\n")},
      {"entry number 0", with("packet 1", "packet 0")},
      {"an entry number past 32 bits", with("packet 1", "packet 4294967296")},
      {"a size with a sign", with("1234", "+1234")},
      {"an unknown entry", with("skipped", "kept")},
      {"a word too many", with("skipped 2 sub", "skipped 2 sub x")},
      {"two spaces", with("packet 1 ", "packet 1  ")},
      {"a carriage return", with("end 3\n", "end 3\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bundle::Journal read;
    EXPECT_FALSE(bundle::decode_journal(c.text, read));
  }
}

TEST(BundleJournal, IsWrittenWholeAndReadBack) {
  testing::TempDir dir;
  bundle::Journal read;
  EXPECT_EQ(bundle::read_journal(dir.path(), "0000ff9c.fr0", read), bundle::JournalRead::kNone);
  ASSERT_TRUE(bundle::write_journal(dir.path(), "0000ff9c.fr0", kJournal, true));
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{".0000ff9c.fr0.journal"});
  ASSERT_EQ(bundle::read_journal(dir.path(), "0000ff9c.fr0", read), bundle::JournalRead::kRead);
  EXPECT_EQ(read, kJournal);
  // 30 characters are the whole first line, 24 with its newline, and the word "bundle" of the
  // second. The file exists but does not decode, so the answer is kDamaged and not kNone.
  testing::write_file(dir / ".0000ff9c.fr0.journal", std::string(kText).substr(0, 30));
  EXPECT_EQ(bundle::read_journal(dir.path(), "0000ff9c.fr0", read), bundle::JournalRead::kDamaged);
}

}  // namespace
}  // namespace ulvane
