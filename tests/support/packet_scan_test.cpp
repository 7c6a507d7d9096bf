/*
 * Checks a wildcard file scan and the renaming that uses the same kind of patterns, working on
 * real files in scratch directories. scan_files hands its callback two names for each match: the
 * full name, which the rows show lowered when the pattern has small letters, and the disk name as
 * the directory spells it. new_name takes the texts matched by the wildcards of one pattern into a
 * second one, and rename_by_pattern moves the disk file to such a name. Reported failures show in
 * the shared error_flag, so these tests set it to 0 before the calls they check.
 */
#include "support/packet_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/messages.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using ::ulvane::testing::TempDir;
using Handed = std::vector<std::pair<std::string, std::string>>;  // full name, disk name

// Runs the test inside a fresh directory, so that patterns are relative as an
// operator writes them and the lowering of the directory part is visible.
class InScratchDir {
 public:
  InScratchDir() {
    // Given a null buffer and size 0, getcwd allocates the result itself, so the path is copied
    // into previous_ and the buffer then goes back through free.
    char* here = getcwd(nullptr, 0);
    previous_ = here;
    free(here);
    EXPECT_EQ(chdir(dir_.path().c_str()), 0);
  }
  // A destructor body runs before the members are destroyed, so the process has left the scratch
  // directory by the time dir_ goes. The working directory belongs to the whole process: without
  // this step later tests would start in a directory of this one.
  ~InScratchDir() { EXPECT_EQ(chdir(previous_.c_str()), 0); }

  // Entries ending in "/" are directories, the others files holding their name.
  void make(const std::vector<std::string>& entries) {
    // An entry must not be empty, since back() looks at its last character. Paths are relative and
    // land in the scratch directory only while this object lives.
    for (const auto& e : entries) {
      if (e.back() == '/') {
        testing::make_dirs(e);
      } else {
        testing::write_file(e, e);
      }
    }
  }

 private:
  TempDir dir_;
  std::string previous_;
};

struct Collector {
  Handed handed;
  size_t stop_after = 0;  // 0: never stop
};

int collect(const char* full_name, const char* disk_name, void* context) {
  auto* c = static_cast<Collector*>(context);
  c->handed.emplace_back(full_name, disk_name);
  // The entry is counted before the comparison, so the size is at least 1 and a stop_after of 0
  // never equals it. With stop_after 1 the first file gives 1 != 1, which is 0, and the scan ends.
  return c->handed.size() != c->stop_after;
}

TEST(PacketScan, HandsOverMatchingFilesUnderBothNames) {
  // The first letters set the order: the name that is one character too long begins with "a" and
  // comes up before "b..." and "c.pkt", so finding those two shows that the skip did not end the
  // scan.
  const std::string long_ok = "b" + std::string(71, 'x') + ".pkt";    // in/ + 76 = 79
  const std::string too_long = "a" + std::string(72, 'x') + ".pkt";   // in/ + 77 = 80
  std::string dots(74, '.');
  // Each "./" leaves the path in the same directory, so the 74 characters only add length. With
  // "A.PKT" the pattern has 79 characters and still finds the file; with "*A.PKT" it has 80 and
  // finds nothing.
  for (size_t i = 1; i < dots.size(); i += 2) dots[i] = '/';           // "././" ... 74 chars
  struct Row {
    const char* what;
    std::vector<std::string> entries;
    std::string pattern;
    size_t stop_after;
    Handed expected;
    int result;
  } rows[] = {
      {"two packets in IN", {"IN/0000ABCD.PKT", "IN/1234FFFF.PKT"}, "IN/*.PKT", 0,
       {{"IN/0000ABCD.PKT", "IN/0000ABCD.PKT"}, {"IN/1234FFFF.PKT", "IN/1234FFFF.PKT"}}, 1},
      {"small letters lower directory and name, disk keeps both", {"IN/0000ABCD.PKT"}, "IN/*.pkt", 0,
       {{"in/0000abcd.pkt", "IN/0000ABCD.PKT"}}, 1},
      {"capitals, directory, dot file and subdirectory",
       {"in/A.PKT", "in/b.pkt", "in/c.pkt/", "in/.d.pkt"}, "in/*.pkt", 0,
       {{"in/a.pkt", "in/A.PKT"}, {"in/b.pkt", "in/b.pkt"}}, 1},
      {"default pattern, file absent", {"OTHER.PKT", "ULVANE.PK", "ULVANE.PKTX"}, "ULVANE.PKT", 0, {}, 1},
      {"default pattern, name as listed", {"ulvane.pkt"}, "ULVANE.PKT", 0,
       {{"ulvane.pkt", "ulvane.pkt"}}, 1},
      {"subdirectory is not handed over", {"SUB.PKT/", "X.PKT"}, "*.PKT", 0, {{"X.PKT", "X.PKT"}}, 1},
      {"callback ends the scan", {"A.PKT", "B.PKT"}, "*.PKT", 1, {{"A.PKT", "A.PKT"}}, 0},
      {"missing directory", {"A.PKT"}, "NONE/*.PKT", 0, {}, 1},
      {"ascending byte order of disk names", {"IN/b.pkt", "IN/B.PKT", "IN/a.pkt", "IN/_.pkt", "IN/Z.PKT"},
       "IN/*.PKT", 0,
       {{"IN/B.PKT", "IN/B.PKT"}, {"IN/Z.PKT", "IN/Z.PKT"}, {"IN/_.pkt", "IN/_.pkt"},
        {"IN/a.pkt", "IN/a.pkt"}, {"IN/b.pkt", "IN/b.pkt"}}, 1},
      {"? takes exactly one character", {"ABC.PKT", "ABCD.PKT", "ABCDE.PKT"}, "????.PKT", 0,
       {{"ABCD.PKT", "ABCD.PKT"}}, 1},
      {"full name over 79 characters is skipped, the scan goes on",
       {"in/" + too_long, "in/" + long_ok, "in/c.pkt"}, "in/*.pkt", 0,
       {{"in/" + long_ok, "in/" + long_ok}, {"in/c.pkt", "in/c.pkt"}}, 1},
      {"pattern of 79 characters", {"A.PKT"}, dots + "A.PKT", 0, {{dots + "A.PKT", dots + "A.PKT"}}, 1},
      {"pattern over 79 characters matches nothing", {"A.PKT"}, dots + "*A.PKT", 0, {}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets its own directory, because files left by an earlier row would match the
    // patterns of a later one.
    InScratchDir scratch;
    scratch.make(row.entries);
    Collector c;
    c.stop_after = row.stop_after;
    error_flag = 0;
    EXPECT_EQ(scan_files(row.pattern.c_str(), collect, &c), row.result);
    EXPECT_EQ(c.handed, row.expected);
    // A missing directory, a skipped name and an overlong pattern all leave the flag at 0: they
    // count as no match, not as an error.
    EXPECT_EQ(error_flag, 0);
  }
}

// The directory is listed once: a packet renamed to a name that the pattern
// still matches is not handed over again.
TEST(PacketScan, RenamedPacketIsNotHandedOverAgain) {
  InScratchDir scratch;
  scratch.make({"in/A.PKT", "in/B.PKT"});
  Collector c;
  auto rename_each = [](const char* full_name, const char* disk_name, void* context) {
    collect(full_name, disk_name, context);
    return rename_by_pattern(full_name, disk_name, "in/*", "in/x*") ? 1 : 0;
  };
  error_flag = 0;
  EXPECT_EQ(scan_files("in/*", rename_each, &c), 1);
  EXPECT_EQ(c.handed, (Handed{{"in/a.pkt", "in/A.PKT"}, {"in/b.pkt", "in/B.PKT"}}));
  EXPECT_EQ(testing::list_dir("in"), (std::vector<std::string>{"xa.pkt", "xb.pkt"}));
  EXPECT_EQ(error_flag, 0);
}

// The rows with a repeated letter or dot need a star that can take more than its first try: for
// "A.B.C" against "*.C" the star must grow from "A" to "A.B" before the rest fits.
TEST(WildcardMatch, ComparesExactlyWithStarAndQuestionMark) {
  struct Row {
    const char* name;
    const char* pattern;
    bool match;
  } rows[] = {
      {"AB", "A?", true},
      {"A", "A?", false},
      {"A.B.C", "*.C", true},
      {"", "", true},
      {"", "*", true},
      {"A", "", false},
      {"", "?", false},
      {"abc", "ABC", false},          // capitals and small letters differ
      {"0000ABCD.PKT", "*.*", true},
      {"ABBB", "*B", true},
      {"AxxB", "A*B", true},
      {"AxxC", "A*B", false},
      {"A", "*?", true},              // "?" after a star needs one character
      {"", "*?", false},
      {"A*B", "A**B", true},          // the character after a star is literal
      {"AxB", "A**B", false},
      {"AxyB", "A*x*B", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(wildcard_match(row.name, row.pattern), row.match) << row.name << " against " << row.pattern;
  }
}

TEST(WildcardMatch, ManyStarsStayFast) {
  std::string name(4000, 'A');
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*A";
  // The closing "B" occurs nowhere in the name, so a matcher that went back to every earlier star
  // would try a hopeless number of ways to spread 40 stars over 4000 letters. No time is measured;
  // such a matcher would simply not finish.
  EXPECT_FALSE(wildcard_match(name.c_str(), (pattern + "B").c_str()));
  EXPECT_TRUE(wildcard_match(name.c_str(), pattern.c_str()));
}

// Stars and question marks are filled by kind, not by position: "*?.PKT" on "AB.PKT" gives the
// star "A" and the question mark "B", so "?*" becomes "BA". A left-hand star takes the shortest
// text that fits, which splits "A.B.C" under "*.*" into "A" and "B.C".
TEST(NewName, CarriesWildcardTextsIntoTheSecondPattern) {
  const std::string long_base(300, 'N');
  struct Row {
    std::string name, from, to;
    std::optional<std::string> expected;
  } rows[] = {
      {"IN/0000ABCD.PKT", "IN/*.PKT", "IN/*.BAD", "IN/0000ABCD.BAD"},
      {"0000ABCD.PKT", "*.*", "*.BAD", "PKT.BAD"},                     // right-hand star fills the only star
      {"0000ABCD.PKT", "????????.PKT", "BAD?????.???", "BAD0000A.BCD"},
      {"AB.PKT", "A?.PKT", "X.BAD", "X.BAD"},                          // no place for the B
      {"ABCD.TXT", "*.PKT", "*.BAD", std::nullopt},
      {"in/a.pkt", "in/*.pkt", "in/*.bad", "in/a.bad"},
      {"in/a.pkt", "IN/*.pkt", "IN/*.bad", std::nullopt},                   // mixed pattern, lowered name
      {"A.B.C", "*.*", "*-*", "A-B.C"},
      {"A.B.C", "*.*", "X*", "XB.C"},
      {"ABC.PKT", "ABC*.PKT", "X*.BAD", "X.BAD"},                      // an empty text removes the star
      {"AB.PKT", "*?.PKT", "?*", "BA"},
      {"AB.PKT", "A?.PKT", "*?*.?", "*B*.?"},                          // unfilled wildcards stay
      {"?X.PKT", "??.PKT", "??.BAD", "?X.BAD"},                        // a "?" of the name is not filled again
      {long_base + ".PKT", "*.PKT", "*.BAD", long_base + ".BAD"},          // grows the result
      {"A.PKT", "*.PKT", "*", "A"},                                    // shorter again after growing
  };
  error_flag = 0;
  // Row order matters at the end: the 304-character result comes just before the one-letter "A",
  // so text left over from the longer name would show.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + row.from + " " + row.to);
    const char* got = new_name(row.name.c_str(), row.from.c_str(), row.to.c_str());
    if (!row.expected) {
      EXPECT_EQ(got, nullptr);
    } else {
      // The check must stop the test here, since the next line reads the text behind the pointer.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got, *row.expected);
    }
  }
  // A name that does not match gives only a null pointer; new_name itself raises no error, even
  // for the rows that expect nullopt.
  EXPECT_EQ(error_flag, 0);
}

TEST(RenameByPattern, MovesTheDiskFileToTheNameMadeOfTheFullName) {
  // The wording of the system error comes from the C library, so it is fetched here, while the
  // number 17 in the expected message is the Linux value of EEXIST.
  const std::string exists = std::strerror(EEXIST);
  using Files = std::vector<std::pair<std::string, std::string>>;  // name in in/, bytes
  struct Row {
    const char* what;
    Files before;
    const char *full, *disk, *from, *to;
    bool moved;
    std::string message;
    Files after;
  } rows[] = {
      {"renamed", {{"A.PKT", "packet"}}, "in/a.pkt", "in/A.PKT", "in/*.pkt", "in/*.bad", true, "",
       {{"a.bad", "packet"}}},
      {"no new name", {{"A.PKT", "packet"}}, "in/a.pkt", "in/A.PKT", "IN/*.pkt", "IN/*.bad", false,
       "MLP008 Failed to rename packet in/a.pkt from pattern IN/*.pkt to pattern IN/*.bad\n",
       {{"A.PKT", "packet"}}},
      {"target exists", {{"A.PKT", "packet"}, {"a.bad", "older"}}, "in/a.pkt", "in/A.PKT", "in/*.pkt",
       "in/*.bad", false,
       "SDI002 Failed to rename file in/A.PKT to in/a.bad - errno is 17 error string is " + exists + "\n",
       {{"A.PKT", "packet"}, {"a.bad", "older"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    InScratchDir scratch;
    for (const auto& [name, bytes] : row.before) testing::write_file("in/" + name, bytes);
    error_flag = 0;
    EXPECT_EQ(rename_by_pattern(row.full, row.disk, row.from, row.to), row.moved);
    // The pending text is read only when the flag is set; a successful move must leave it clear,
    // which compares as the empty message.
    EXPECT_EQ(error_flag ? std::string(pending_message_text()) : std::string(), row.message);
    // This follows the comparison, which needs the pending text, and keeps a message of one row
    // from reaching the next.
    discard_message();
    Files after;
    for (const auto& name : testing::list_dir("in")) after.emplace_back(name, testing::read_file("in/" + name));
    // Names and bytes are both compared, so the row with an existing target also proves that
    // "older" was not overwritten and the packet kept its place.
    EXPECT_EQ(after, row.after);
  }
}

}  // namespace
}  // namespace ulvane
