// Debian's CrashMail II as the downlink 2:250/200: it tosses the packet Ulvane
// forwarded to it into *.MSG areas. An inbound packet may carry names and
// subjects longer than FTS-0001 allows, and CrashMail refuses a whole packet
// that passes them on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

std::string crashmail_program() {
  for (const char* p : {"/usr/bin/crashmail", "/usr/local/bin/crashmail"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// Printable bytes that tell their place.
std::string long_text(const std::string& start, size_t length) {
  std::string s = start;
  for (size_t i = 0; s.size() < length; ++i) s += static_cast<char>('A' + i % 23);
  return s;
}

// The downlink: 2:250/200, linked to Ulvane's 2:250/300 without a password,
// SQ and its netmail and bad areas as *.MSG directories under dir.
std::string crashmail_settings(const std::string& dir) {
  return "SYSOP \"Peer Sysop\"\n"
         "LOGFILE \"" + dir + "/crashmail.log\"\n"
         "LOGLEVEL 6\n"
         "DUPEFILE \"" + dir + "/dupes\" 200\n"
         "DUPEMODE KILL\n"
         "DEFAULTZONE 2\n"
         "INBOUND \"" + dir + "/in\"\n"
         "OUTBOUND \"" + dir + "/out\"\n"
         "TEMPDIR \"" + dir + "/tmp\"\n"
         "CREATEPKTDIR \"" + dir + "/tmp\"\n"
         "PACKETDIR \"" + dir + "/out\"\n"
         "STATSFILE \"" + dir + "/stats\"\n"
         "NOROUTE\n"
         "AKA 2:250/200\n"
         "NODE 2:250/300 \"\" \"\"\n"
         "NETMAIL \"NETMAIL\" 2:250/200 MSG \"" + dir + "/net\"\n"
         "AREA \"BAD\" 2:250/200 MSG \"" + dir + "/bad\"\n"
         "AREA \"SQ\" 2:250/200 MSG \"" + dir + "/sq\"\n"
         "EXPORT 2:250/300\n";
}

// The area holds one message: sent, its names and subject as FTS-0001 holds them.
void expect_tossed(const std::string& area, const PacketMessage& sent, const std::string& body, const std::string& log) {
  SCOPED_TRACE(area);
  auto got = read_area(area, false);
  ASSERT_EQ(got.size(), 1u) << log;
  EXPECT_EQ(got[0].to, sent.to.substr(0, 35));
  EXPECT_EQ(got[0].from, sent.from.substr(0, 35));
  EXPECT_EQ(got[0].subject, sent.subject.substr(0, 71));
  EXPECT_NE(got[0].text.find(body), std::string::npos) << got[0].text;
}

TEST(Crashmail, TossesTheForwardedCopiesOfMessagesWithLongNamesAndSubjects) {
  const std::string crashmail = crashmail_program();
  if (crashmail.empty()) GTEST_SKIP() << "crashmail is not installed";

  PacketMessage echo;
  echo.orig_node = 100, echo.dest_node = 300;
  echo.to = long_text("To:", 60);
  echo.from = long_text("From:", 40);
  echo.subject = long_text("Subject:", 120);
  echo.text = echomail_text("SQ", "Echo body", "250/100", "250/100");
  PacketMessage net;
  net.orig_node = 100, net.dest_node = 200;
  net.to = long_text("NetTo:", 50);
  net.from = long_text("NetFrom:", 80);
  net.subject = long_text("NetSubject:", 90);
  net.text = "\x01MSGID: 2:250/100 1\rNet body\r";

  Scratch s;
  s.config("EchoArea SQ areas/sq -$ 2:250/100 2:250/200\n");
  s.inbound("a.pkt", PacketBuilder({2, 250, 100, 0}, {2, 250, 300, 0}).message(echo).message(net).terminator().bytes());
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> packets = s.outbound_files();
  ASSERT_EQ(packets.size(), 1u);

  TempDir peer;
  for (const char* d : {"in", "out", "tmp", "net", "bad", "sq"}) make_dirs(peer / d);
  write_file(peer / "crashmail.prefs", crashmail_settings(peer.path()));
  write_file(peer / ("in/" + packets[0]), read_file(s.path("out/" + packets[0])));
  RunResult c = run_program(crashmail, {"SETTINGS", peer / "crashmail.prefs", "TOSS"}, peer.path());
  std::string log = read_file(peer / "crashmail.log");
  EXPECT_EQ(c.exit_code, 0) << c.out << log;
  // A packet it refuses is renamed to *.bad, and the run still ends with 0.
  EXPECT_TRUE(list_dir(peer / "in").empty()) << log;

  expect_tossed(peer / "sq", echo, "Echo body\r", log);
  expect_tossed(peer / "net", net, "Net body\r", log);
  EXPECT_TRUE(read_area(peer / "bad", false).empty()) << log;
}

}  // namespace
}  // namespace ulvane::testing
