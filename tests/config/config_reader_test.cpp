/*
 * Runs the two configuration passes over small texts and checks either the finished setup or the
 * exact refusal line. Most tests go through load, which writes the text to a scratch file, runs
 * pass 1, runs pass 2 only if the first succeeded, and takes the setup only if both did. Errors
 * travel through the shared error_flag and one pending message, so whoever provokes a failure must
 * also collect and discard that message. The expected values fix which lines replace earlier ones,
 * how short addresses are completed, and where each limit lies.
 */
#include "config/config_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/setup.h"
#include "support/messages.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using ::ulvane::testing::TempDir;
using ::ulvane::testing::write_file;

// After a refusal setup is still default-constructed, so tests that want to see how far the reader
// got look into ctx instead.
struct Loaded {
  std::unique_ptr<ConfigRead> ctx = std::make_unique<ConfigRead>();
  Setup setup;          // of both passes, when they succeeded
  std::string failure;  // the pending line, if a pass failed, the file's path in it as "CFG"
};

Loaded load(const std::string& text) {
  TempDir dir;
  std::string path = dir / "ULVANE.CFG";
  write_file(path, text);
  Loaded loaded;
  ConfigRead& ctx = *loaded.ctx;
  // The flag outlives a single load. Left at 1 by an earlier refusal, it could make this
  // configuration look refused and keep the second pass from running.
  error_flag = 0;
  read_config_pass1(ctx, path.c_str());
  if (!error_flag) read_config_pass2(ctx);
  // A text without an Address line can pass both passes without an error; setup then keeps its
  // defaults, since it is taken only when an own address was seen.
  if (!error_flag && ctx.own_address_seen) loaded.setup = take_setup(ctx);
  if (error_flag) {
    // The text is copied before the message is discarded, and it is discarded so that the next
    // load starts with nothing pending.
    loaded.failure = pending_message_text();
    discard_message();
    // The scratch directory's name is not known in advance, so the path is swapped for a constant
    // and the tests can compare whole lines.
    if (size_t at = loaded.failure.find(path); at != std::string::npos) loaded.failure.replace(at, path.size(), "CFG");
  }
  ctx.config_file.close();
  return loaded;
}

// Writes out all five parts, so a comparison also shows what the reader filled in: "2:250/100" in
// a file comes out as "2:250/100.0@fidonet".
std::string text_of(const FidoAddress& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
         "." + std::to_string(a.point) + "@" + std::string(a.domain.view());
}

// Of the two Address lines the first is the one kept, without its trailing blanks and CR. The one
// area line that counts is "EchoAreas COUNTED", so the count goes by the start of the line and not
// by the whole word. PointMap takes the leading digits of "12abc" and ignores the rest, where
// DupeHistory refuses the same value.
TEST(ConfigPass1, AddressLinesAndSettings) {
  Loaded l = load(
      "Address 2:250/100.0  \r\n"
      "Address 3:1/1\r\n"
      "echoarea LOW path\n"
      "  EchoArea INDENTED path\n"
      "EchoAreas COUNTED path\n"
      "App Ulvane Outbound   out/\n"
      "App Ulvane WorldRoute 2:250/1\n"
      "App Ulvane Name Sysop Name\n"
      "App Ulvane PointMap 12abc\n"
      "NetArea NETMAIL net\n");
  ASSERT_EQ(l.failure, "");
  ConfigRead& ctx = *l.ctx;
  EXPECT_EQ(text_of(l.setup.main_address), "2:250/100.0@fidonet");
  EXPECT_EQ(text_of(l.setup.world_route), "2:250/1.0@fidonet");
  EXPECT_EQ(ctx.own_address_text.view(), "2:250/100.0");
  EXPECT_EQ(ctx.echo_area_lines, 1);  // small letters and leading blanks do not count
  EXPECT_EQ(ctx.outbound_directory.view(), "out/");
  EXPECT_EQ(ctx.world_route_text.view(), "2:250/1");
  EXPECT_EQ(ctx.system_name.view(), "Sysop Name");
  EXPECT_EQ(ctx.point_map, 12);
}

// An empty PointMap value reads as 0 and is accepted, whereas LockWait, DupeHistory and Sync lines
// without a value are refused.
TEST(ConfigPass1, PointMapWithoutNumberIsZero) {
  Loaded l = load("Address 2:250/100\nApp Ulvane PointMap\nNetArea N n\n");
  ASSERT_EQ(l.failure, "");
  EXPECT_EQ(l.ctx->point_map, 0);
}

TEST(ConfigPass2, WorkedAreaLine) {
  Loaded l = load(
      "Address 2:250/300\n"
      "EchoArea TAG D:/MAIL/TAG -$ -0 2:250/100 101 .1 300/5\n"
      "EchoArea TAG2 D:/MAIL/TAG2 2:250/100 -$ -0\n"
      "EchoArea NOLINKS D:/MAIL/NOLINKS   \n"
      "EchoArea TRAIL D:/MAIL/TRAIL 2:250/100    \n"
      "NetArea NETMAIL d:/net -$\n");
  ASSERT_EQ(l.failure, "");
  const std::vector<Area>& areas = l.setup.areas;
  ASSERT_EQ(areas.size(), 4u);

  // Each short link takes its leading parts from the link before it: "101" becomes 2:250/101, ".1"
  // becomes 2:250/101.1, and "300/5" keeps only zone 2 and starts again at point 0. The flags "-$"
  // and "-0" set squish and passthru because they stand before the first link.
  const Area& a = areas[0];
  EXPECT_EQ(a.tag.view(), "TAG");
  EXPECT_EQ(a.path.view(), "D:/MAIL/TAG");
  EXPECT_TRUE(a.squish);
  EXPECT_TRUE(a.passthru);
  ASSERT_EQ(a.links.size(), 4u);
  EXPECT_EQ(text_of(a.links[0]), "2:250/100.0@fidonet");
  EXPECT_EQ(text_of(a.links[1]), "2:250/101.0@fidonet");
  EXPECT_EQ(text_of(a.links[2]), "2:250/101.1@fidonet");
  EXPECT_EQ(text_of(a.links[3]), "2:300/5.0@fidonet");

  // Flags after the first link are links that repeat the one before.
  const Area& b = areas[1];
  EXPECT_FALSE(b.squish);
  EXPECT_FALSE(b.passthru);
  ASSERT_EQ(b.links.size(), 3u);
  EXPECT_EQ(text_of(b.links[1]), "2:250/100.0@fidonet");
  EXPECT_EQ(text_of(b.links[2]), "2:250/100.0@fidonet");

  // Blanks at the end of a line add no link, whether the area has none or one.
  EXPECT_EQ(areas[2].links.size(), 0u);
  EXPECT_EQ(areas[3].links.size(), 1u);

  EXPECT_EQ(l.setup.netarea.tag.view(), "NETMAIL");
  EXPECT_EQ(l.setup.netarea.path.view(), "d:/net");
  EXPECT_TRUE(l.setup.netarea.squish);
  // One link of the run per distinct link, in order of first appearance.
  ASSERT_EQ(l.setup.links.size(), 4u);
  // All four distinct links come from the first area; the other areas only name 2:250/100 again,
  // so 300/5 stays last.
  EXPECT_EQ(text_of(l.setup.links[3]), "2:300/5.0@fidonet");
}

// The later line replaces the area as a whole: the "-$" of the first does not carry over to the
// second.
TEST(ConfigPass2, SecondNetAreaReplacesTheFirst) {
  Loaded l = load("Address 2:250/300\nNetArea A one -$\nNetArea B two\n");
  ASSERT_EQ(l.failure, "");
  EXPECT_EQ(l.setup.netarea.path.view(), "two");
  EXPECT_FALSE(l.setup.netarea.squish);
}

TEST(ConfigPass2, LongLineIsReadInParts) {
  // 2999 characters come first; the remaining part begins with a keyword.
  std::string filler = "Comment " + std::string(2999 - 8, 'x');
  // Keywords are looked for at the start of each part, so the tail of a long line acts as a line
  // of its own. The filler has to be exact: one character more or less and "NetArea" would no
  // longer begin a part.
  Loaded l = load("Address 2:250/300\n" + filler + "NetArea N fromtail\n");
  ASSERT_EQ(l.failure, "");
  EXPECT_EQ(l.setup.netarea.path.view(), "fromtail");
}

// The domain belongs to a link's identity, so the same numbers in two domains make two links. The
// link of area B equals the first one of area A and adds nothing to the run's list, though the
// area keeps its own copy.
TEST(ConfigPass2, DistinctLinksAndDomains) {
  Loaded l = load(
      "Address 2:250/300\n"
      "EchoArea A a 2:250/100 2:250/100@othernet\n"
      "EchoArea B b 2:250/100\n");
  ASSERT_EQ(l.failure, "");
  EXPECT_EQ(l.setup.links.size(), 2u);
  EXPECT_EQ(l.setup.areas[1].links.size(), 1u);
}

// Builds consecutive node numbers, each with a blank in front, so the result can follow an area's
// path directly: links(100, 2) gives " 2:250/100 2:250/101".
std::string links(int first, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += " 2:250/" + std::to_string(first + i);
  return s;
}

TEST(ConfigPass2, FortyNineLinksPassTheFiftiethFails) {
  // The two areas overlap on purpose, to show that distinct links are counted: nodes 100 to 129
  // and 120 to 148 are 59 entries but 49 links. One more node, 149, is the fiftieth and is
  // refused, although the message names 50 as the maximum.
  Loaded ok = load("Address 2:250/1\nEchoArea A a" + links(100, 30) + "\nEchoArea B b" +
                   links(120, 29) + "\nNetArea N n\n");
  EXPECT_EQ(ok.failure, "");
  EXPECT_EQ(ok.setup.links.size(), 49u);

  Loaded bad = load("Address 2:250/1\nEchoArea A a" + links(100, 30) + "\nEchoArea B b" +
                    links(120, 30) + "\nNetArea N n\n");
  EXPECT_EQ(bad.failure, "MLP003 Maximum number of destinations (50) exceeded\n");
  // The list stops at 49 because the fiftieth link is not added to it. These checks read ctx, as
  // no setup is taken after a failure.
  EXPECT_EQ(bad.ctx->links.size(), 49u);
  ASSERT_EQ(bad.ctx->areas.size(), 2u);
  EXPECT_EQ(bad.ctx->areas[1].links.size(), 30u);  // stored all the same
}

// The result is an index into the areas in file order: the tags stand at 0, 1 and 2, so the equal
// tags at 1 and 2 give 1, and a tag that differs only in case from them all gives -1.
TEST(ConfigPass2, FindAreaIsCaseSensitiveAndTakesTheFirst) {
  Loaded l = load("Address 2:250/1\nEchoArea echo1 a\nEchoArea ECHO1 b\nEchoArea ECHO1 c\n");
  ASSERT_EQ(l.failure, "");
  EXPECT_EQ(l.setup.find_area("ECHO1"), 1);
  EXPECT_EQ(l.setup.find_area("echo1"), 0);
  EXPECT_EQ(l.setup.find_area("Echo1"), -1);
}

// Unlike a refused password line, these are quoted in full in the message. Outbound, tag and path
// are each one character over their limit here, and the load at the end takes 67, 74 and 79
// characters for them.
TEST(ConfigValues, OverlongValuesAreRefusedWithTheLine) {
  struct Case {
    std::string line;
  } cases[] = {
      {"Address 2:250/100@" + std::string(40, 'd')},
      {"App Ulvane WorldRoute " + std::string(40, '1')},
      {"App Ulvane Name " + std::string(80, 'n')},
      {"App Ulvane Outbound " + std::string(68, 'o')},
      {"EchoArea " + std::string(75, 'T') + " path"},
      {"EchoArea TAG " + std::string(80, 'p')},
  };
  for (const auto& c : cases) {
    // A case that is itself an Address line has to be the only one in its text; behind another
    // Address line it would not be taken as the own address and its length would go unnoticed.
    bool own = c.line.rfind("Address", 0) == 0;  // the first Address line wins
    Loaded l = load((own ? "" : "Address 2:250/1\n") + c.line + "\n");
    EXPECT_EQ(l.failure, "ULV008 Value too long in configuration line: " + c.line + "\n");
  }
  // At the limits the values are taken.
  Loaded l = load("Address 2:250/1\nApp Ulvane Outbound " + std::string(67, 'o') +
                  "\nEchoArea " + std::string(74, 'T') + " " + std::string(79, 'p') + "\n");
  EXPECT_EQ(l.failure, "");
}

// Calls the first pass directly, because load always creates the file it reads. It therefore
// clears the flag and discards the message itself, as load would.
TEST(ConfigFile, MissingFileIsEfl001WithModeR) {
  auto ctx = std::make_unique<ConfigRead>();
  error_flag = 0;
  read_config_pass1(*ctx, "/nonexistent/ULVANE.CFG");
  ASSERT_EQ(error_flag, 1);
  EXPECT_EQ(std::string(pending_message_text()),
            "EFL001 Failed to open file /nonexistent/ULVANE.CFG in mode r - errno is 2, error "
            "string is No such file or directory\n");
  discard_message();
}

// The wait defaults to 300 seconds, 0 is a valid setting and not a request for the default, and
// the last of several lines counts, whereas for Address the first does.
TEST(ConfigPass1, LockWaitLine) {
  struct Case {
    const char* line;
    int64_t seconds;
  };
  const Case cases[] = {
      {"", 300},  // without the line
      {"App Ulvane LockWait 20\n", 20},
      {"App Ulvane LockWait 0\n", 0},
      {"App Ulvane LockWait 2147483647\n", 2147483647},
      {"App Ulvane LockWait 7\nApp Ulvane LockWait 9\n", 9},
  };
  for (const Case& c : cases) {
    Loaded l = load(std::string("Address 2:250/100\n") + c.line + "NetArea N n\n");
    ASSERT_EQ(l.failure, "") << c.line;
    EXPECT_EQ(l.ctx->lock_wait, c.seconds) << c.line;
  }
}

TEST(ConfigPass1, BinkleyOutboundLines) {
  // Addresses are read against the own address (2:250/300 here), as links are;
  // the Address line may come after them.
  Loaded l = load(
      "App Ulvane Flavour 200 crash\n"
      "Address 2:250/300\n"
      "App Ulvane BinkleyOutbound /var/spool/ftn/outbound\n"
      "App Ulvane Flavour 1:100/1 immediate ; a comment\n"
      "App Ulvane Flavour .7 hold\n"
      "App Ulvane Pack 2:250/200 zip\n"
      "App Ulvane Pack 3:5/6.1 none\n"
      "NetArea N n\n");
  ASSERT_EQ(l.failure, "");
  EXPECT_EQ(l.setup.binkley_outbound.view(), "/var/spool/ftn/outbound");
  ASSERT_EQ(l.setup.flavours.size(), 3u);
  EXPECT_EQ(text_of(l.setup.flavours[0].link), "2:250/200.0@fidonet");
  EXPECT_EQ(l.setup.flavours[0].flavour, Flavour::kCrash);
  EXPECT_EQ(text_of(l.setup.flavours[1].link), "1:100/1.0@fidonet");
  EXPECT_EQ(l.setup.flavours[1].flavour, Flavour::kImmediate);
  EXPECT_EQ(text_of(l.setup.flavours[2].link), "2:250/300.7@fidonet");
  EXPECT_EQ(l.setup.flavours[2].flavour, Flavour::kHold);
  ASSERT_EQ(l.setup.packs.size(), 2u);
  EXPECT_EQ(text_of(l.setup.packs[0].link), "2:250/200.0@fidonet");
  EXPECT_EQ(l.setup.packs[0].pack, Pack::kZip);
  EXPECT_EQ(text_of(l.setup.packs[1].link), "3:5/6.1@fidonet");
  EXPECT_EQ(l.setup.packs[1].pack, Pack::kNone);

  // Without the lines: off, and nothing for any link.
  Loaded plain = load("Address 2:250/300\nNetArea N n\n");
  EXPECT_TRUE(plain.setup.binkley_outbound.empty());
  EXPECT_TRUE(plain.setup.flavours.empty());
  EXPECT_TRUE(plain.setup.packs.empty());
}

TEST(ConfigPass1, UnknownFlavourOrPackingRefusesTheConfiguration) {
  // The words are matched with case, so "Crash" is refused just as "crsh" is. A line that gives
  // only the address or only the word is refused too, rather than read with a default.
  const std::string lines[] = {
      "App Ulvane Flavour 2:250/200 crsh",  "App Ulvane Flavour 2:250/200 Crash", "App Ulvane Flavour 2:250/200",
      "App Ulvane Flavour crash",           "App Ulvane Flavour",                 "App Ulvane Pack 2:250/200 arc",
      "App Ulvane Pack 2:250/200",          "App Ulvane Pack zip",
  };
  for (const std::string& line : lines) {
    Loaded l = load("Address 2:250/300\n" + line + "\nNetArea N n\n");
    EXPECT_EQ(l.failure, "BSO001 Bad value in configuration line: " + line + "\n");
  }
  // An address that is too long is reported as such, ahead of any complaint about a bad value,
  // even though "crash" itself is a valid word.
  Loaded l = load("Address 2:250/300\nApp Ulvane Flavour " + std::string(40, '1') + " crash\n");
  EXPECT_EQ(l.failure, "ULV008 Value too long in configuration line: App Ulvane Flavour " + std::string(40, '1') +
                           " crash\n");
}

// ---- bundles and packet passwords ----

std::string password_of(const Setup& setup, const std::string& address) {
  for (const LinkPassword& p : setup.passwords) {
    // The password is a fixed array filled up with NULs, and one of full length has no terminator,
    // so the size is passed explicitly. The expected strings are 8 bytes for the same reason;
    // "none" has 4 and cannot equal one of them.
    if (text_of(p.link) == address) return std::string(p.password, sizeof p.password);
  }
  return "none";
}

TEST(ConfigPass1, InboundAndPasswordLines) {
  Loaded l = load(
      "App Ulvane Password 2:250/100 Secret\n"  // read against the Address line that follows
      "Address 2:250/300\n"
      "App Ulvane Password 200 abc\n"
      "App Ulvane Password .7\t12345678  \n"
      "App Ulvane Password 2:250/100 NEWER\n"  // a later line for the same link wins
      "App Ulvane Password 1:2/3@othernet x\n"
      "App Ulvane Inbound /var/spool/in/\n"
      "NetArea N n\n");
  ASSERT_EQ(l.failure, "");
  EXPECT_EQ(l.setup.inbound_directory.view(), "/var/spool/in/");
  // Five lines give four entries, since the second line for 2:250/100 replaces the password of the
  // first. A tab separates as a blank does, and blanks after the password are not part of it.
  ASSERT_EQ(l.setup.passwords.size(), 4u);
  EXPECT_EQ(password_of(l.setup, "2:250/100.0@fidonet"), std::string("NEWER\0\0\0", 8));
  EXPECT_EQ(password_of(l.setup, "2:250/200.0@fidonet"), std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(password_of(l.setup, "2:250/300.7@fidonet"), "12345678");
  EXPECT_EQ(password_of(l.setup, "1:2/3.0@othernet"), std::string("x\0\0\0\0\0\0\0", 8));

  Loaded none = load("Address 2:250/300\nNetArea N n\n");
  EXPECT_TRUE(none.setup.passwords.empty());
  EXPECT_TRUE(none.setup.inbound_directory.empty());
}

// A refused password line is named by its number: its text holds a secret.
TEST(ConfigPass1, PasswordLinesThatAreRefusedAreNeverQuoted) {
  const std::string lines[] = {
      "App Ulvane Password 2:250/100 NINECHARS",  // too long
      "App Ulvane Password 2:250/100",            // no password
      "App Ulvane Password",
      "App Ulvane Password SECRET",               // no address
      "App Ulvane Password SECRET 2:250/100",     // the two swapped
      "App Ulvane Password 2:250/100 SEC RET",    // more than one word
      "App Ulvane Password 2:250/100@ SECRET",
      "App Ulvane Password 2:250/" + std::string(40, '1') + " SECRET",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The bad line is the third, and the valid one after it must not hide the refusal or change
    // the line number in it.
    Loaded l = load("Address 2:250/300\nNetArea N n\n" + line + "\nApp Ulvane Password 100 GOOD\n");
    ASSERT_EQ(l.failure.rfind("PKT004 Password line 3 of ", 0), 0u) << l.failure;
    EXPECT_NE(l.failure.find("is refused: it must give an address and a password of 1 to 8 characters\n"),
              std::string::npos);
    std::string without_path = l.failure;
    // The file's name is cut out so that only the message's own wording is searched. The message
    // says " of " again in "a password of 1 to 8", but find returns the first, which stands before
    // the name.
    size_t of = without_path.find(" of "), refused = without_path.find(" is refused");
    if (of != std::string::npos && refused != std::string::npos) without_path.erase(of, refused - of);
    // Fragments are searched for, so that a partly quoted line is caught too: "SEC" and "RET" are
    // the two halves of the password that was written as two words.
    for (const char* secret : {"NINE", "SEC", "RET", "2:250"}) EXPECT_EQ(without_path.find(secret), std::string::npos);
  }
  // A long line read in parts counts once; the line after it keeps its number.
  Loaded l = load("Address 2:250/300\n; " + std::string(5000, 'x') + "\nApp Ulvane Password 100\n");
  EXPECT_EQ(l.failure.rfind("PKT004 Password line 3 of ", 0), 0u) << l.failure;
}

// ---- numbers and addresses that would wrap, clamp or be taken in part ----

// Each line is line 3, after two that are taken; nothing of a refused
// configuration is used, and the refusal names the line, never quotes it.
TEST(ConfigRefusals, OutOfRangeAndMalformedValuesAreRefusedWithTheirLine) {
  // Two kinds of refusal are told apart: ULV018 for an address part outside 16 bits, and ULV019
  // for a setting whose value is not of the expected form or range.
  auto address = [](const std::string& keyword) {
    return "ULV018 " + keyword + " line 3 of CFG is refused: a zone, net, node or point in it lies outside 0 to 65535\n";
  };
  auto value = [](const std::string& keyword, const std::string& expected) {
    return "ULV019 " + keyword + " line 3 of CFG is refused: its value must be " + expected + "\n";
  };
  const std::string history = value("App Ulvane DupeHistory", "a number from 1 to 16777216");
  const std::string wait = value("App Ulvane LockWait", "a number of seconds from 0 to 2147483647");
  const std::string sync = value("App Ulvane Sync", "on or off");
  const std::string point = value("App Ulvane PointMap", "a point number from 0 to 65535");
  // A NUL anywhere in a line refuses it, even in front of the keyword. The cases that hold one
  // give their length, because a string built from the bare literal would end at the first NUL.
  const std::string nul = "ULV020 Line 3 of CFG is refused: it holds a NUL byte\n";
  struct Case {
    std::string line;
    std::string failure;
  };
  // The large numbers are 2^32 plus a plausible value, such as 4294967303 for point 7, so a reader
  // that kept only the low 32 bits would accept them. For area lines one bad link is enough,
  // wherever it stands among valid ones.
  const Case cases[] = {
      // 2:250/100 and 2:250/200 on 32 bits, silently.
      {"App Ulvane Password 2:250/4294967396 SECRET", address("App Ulvane Password")},
      {"App Ulvane Flavour 2:250/4294967496 hold", address("App Ulvane Flavour")},
      {"App Ulvane Pack 65536:250/1 zip", address("App Ulvane Pack")},
      {"App Ulvane WorldRoute 2:65536/1", address("App Ulvane WorldRoute")},
      {"App Ulvane Password .65536 SECRET", address("App Ulvane Password")},
      {"EchoArea A a 2:250/100 4294967396", address("EchoArea")},
      {"EchoArea A a -$ 2:250/100 .70000 101", address("EchoArea")},
      {"EchoArea A a 2:-1/5", address("EchoArea")},
      {"EchoArea A a 2:250/100@my.99999", address("EchoArea")},
      {"App Ulvane DupeHistory 0", history},
      {"App Ulvane DupeHistory -5", history},
      {"App Ulvane DupeHistory 12abc", history},
      {"App Ulvane DupeHistory", history},
      {"App Ulvane DupeHistory 16777217", history},
      {"App Ulvane LockWait -1", wait},
      {"App Ulvane LockWait", wait},
      {"App Ulvane LockWait 99999999999", wait},
      {"App Ulvane LockWait 5 minutes", wait},
      {"App Ulvane Sync maybe", sync},
      {"App Ulvane Sync Off", sync},
      {"App Ulvane Sync off now", sync},
      {"App Ulvane Sync", sync},
      {"App Ulvane PointMap 65536", point},
      {"App Ulvane PointMap -1", point},
      {"App Ulvane PointMap 4294967303", point},
      {std::string("App Ulvane Name Sys\0op", 22), nul},
      {std::string("App Ulvane Password 2:250/100 SE\0CRET", 38), nul},
      {std::string("\0EchoArea A a 2:250/100", 23), nul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Loaded l = load("Address 2:250/300\r\nNetArea N n\n" + c.line + "\nApp Ulvane Password 100 GOOD\n");
    EXPECT_EQ(l.failure, c.failure);
    EXPECT_EQ(l.failure.find("SECRET"), std::string::npos);
    // Areas are stored by the second pass, so the empty list shows that bad links in EchoArea
    // lines are already refused in the first.
    EXPECT_TRUE(l.ctx->areas.empty());  // the second pass never ran
  }
}

TEST(ConfigRefusals, ValuesAtTheirBoundsAreTaken) {
  Loaded l = load(
      "Address 2:250/300\n"
      "App Ulvane DupeHistory 16777216\n"
      "App Ulvane LockWait 2147483647 \t\n"
      "App Ulvane Sync off\n"
      "App Ulvane PointMap 65535\n"
      "App Ulvane WorldRoute 65535:65535/65535.65535\n"
      "App Ulvane Flavour 0:0/0 hold\n"
      "App Ulvane Password 65535:65535/65535.65535 X\n"
      "EchoArea A a 2:250/100 -$ 65535 .65535 0:0/0\n"
      "NetArea N n\n");
  ASSERT_EQ(l.failure, "");
  EXPECT_EQ(l.setup.dupe_history, 16777216u);
  EXPECT_EQ(l.setup.lock_wait, 2147483647);
  EXPECT_FALSE(l.setup.sync_to_disk);
  // The cast makes the comparison hold for a signed 16-bit field as well, where 65535 is stored as
  // -1.
  EXPECT_EQ(static_cast<uint16_t>(l.setup.point_map), 65535);
  EXPECT_EQ(static_cast<uint16_t>(l.setup.world_route.point), 65535);
  ASSERT_EQ(l.setup.areas.size(), 1u);
  ASSERT_EQ(l.setup.areas[0].links.size(), 5u);  // "-$" after the first link repeats it
  // The five links are 2:250/100, its repeat, 2:250/65535, 2:250/65535.65535 and 0:0/0, so zeros
  // are as valid as the upper bound.
  EXPECT_EQ(text_of(l.setup.areas[0].links[4]), "0:0/0.0@fidonet");

  // The lower bound of DupeHistory is 1, and for Sync the later line decides.
  Loaded on = load("Address 2:250/300\nApp Ulvane Sync off\nApp Ulvane Sync on\nApp Ulvane DupeHistory 1\n");
  ASSERT_EQ(on.failure, "");
  EXPECT_TRUE(on.setup.sync_to_disk);
  EXPECT_EQ(on.setup.dupe_history, 1u);
}

// A long line read in parts counts once, CR LF ends a line as LF does, and the
// second pass counts the lines anew: a link that appears out of range between
// the passes is refused with its line as well.
TEST(ConfigRefusals, TheLineNumberCountsWholeLinesInBothPasses) {
  Loaded l = load("Address 2:250/300\r\n; " + std::string(5000, 'x') + "\r\nApp Ulvane Flavour 99999 hold\n");
  EXPECT_EQ(l.failure.rfind("ULV018 App Ulvane Flavour line 3 of CFG ", 0), 0u) << l.failure;

  // Done without load, since the file has to change between the passes. The first pass accepts
  // node 100; the second then meets 65536 and must check it again instead of relying on the first.
  TempDir dir;
  std::string path = dir / "ULVANE.CFG";
  write_file(path, "Address 2:250/300\n; " + std::string(5000, 'x') + "\nEchoArea A a 2:250/100\n");
  auto ctx = std::make_unique<ConfigRead>();
  error_flag = 0;
  read_config_pass1(*ctx, path.c_str());
  ASSERT_EQ(error_flag, 0);
  write_file(path, "Address 2:250/300\n; " + std::string(5000, 'x') + "\nEchoArea A a 2:250/65536\n");
  read_config_pass2(*ctx);
  ASSERT_EQ(error_flag, 1);
  // The path was not replaced here as load does, so the expected line is built with the real one.
  EXPECT_EQ(std::string(pending_message_text()), "ULV018 EchoArea line 3 of " + path +
                                                     " is refused: a zone, net, node or point in it lies outside 0 "
                                                     "to 65535\n");
  discard_message();
  ctx->config_file.close();
}

}  // namespace
}  // namespace ulvane
