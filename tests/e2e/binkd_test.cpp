// Two systems that exchange echomail through Debian's binkd over loopback:
// Ulvane on 2:250/300 hands its packets to the Binkley outbound, binkd calls
// 2:250/100 and carries them over, and Ulvane there tosses what binkd received.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <set>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

std::string binkd_program() {
  for (const char* p : {"/usr/sbin/binkd", "/usr/bin/binkd", "/usr/local/sbin/binkd"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A port nobody listens on just now: the system's pick for port 0.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t size = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return up;
}

bool within(int ms, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(20000);
  }
  return true;
}

// A binkd run for a test, in its own process group so that the sessions it
// forks end with it; whatever still runs is killed when it goes out of scope.
class Binkd {
 public:
  Binkd(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      exec_in(program, args, cwd, -1, -1);
    }
    if (pid_ < 0) ended_ = true;  // nothing started, nothing to wait for
    else setpgid(pid_, pid_);     // on both sides: the group is there before any kill
  }
  ~Binkd() {
    if (pid_ <= 0 || ended_) return;
    kill(-pid_, SIGTERM);
    if (!ended_within(5000)) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  Binkd(const Binkd&) = delete;
  Binkd& operator=(const Binkd&) = delete;

  bool ended_within(int ms) {
    return within(ms, [this] { return ended_ || (ended_ = waitpid(pid_, &status_, WNOHANG) == pid_); });
  }
  bool running() { return !ended_within(0); }
  int exit_code() const { return status_code(status_); }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// binkd's configuration for the system in s: its outbound bso/, its inbound
// in/, partial files apart in binkd-tmp/, its log in binkd.log.
void write_binkd_config(Scratch& s, const std::string& address, const std::string& lines) {
  make_dirs(s.path("bso"));
  make_dirs(s.path("binkd-tmp"));
  write_file(s.path("binkd.conf"), "domain fidonet " + s.path("bso") + " 2\n"
                                   "address " + address + "@fidonet\n"
                                   "sysname Test\nsysop Sysop\nlocation Test\nnodeinfo TCP,BINKP\n"
                                   "log " + s.path("binkd.log") + "\nloglevel 4\n"
                                   "inbound " + s.path("in") + "\n"
                                   "temp-inbound " + s.path("binkd-tmp") + "\n" + lines);
}

// Ulvane on 2:250/300 (A) hands its packets to its Binkley outbound bso/,
// and its binkd calls 2:250/100 (B), whose binkd listens on loopback and
// whose Ulvane tosses what it received. a_lines and b_lines go into the two
// ULVANE.CFG files.
class LinkedSystems {
 public:
  LinkedSystems(const std::string& binkd, const std::string& a_lines, const std::string& b_lines)
      : binkd_(binkd), port_(free_port()) {
    a.config("App Ulvane BinkleyOutbound bso\n" + a_lines + "EchoArea TEST areas/test -$ 2:250/100 2:250/200\n");
    b.config("Address 2:250/100\nApp Ulvane Outbound out/\nNetArea NETMAIL net\nApp Ulvane Inbound in\n" + b_lines +
                 "EchoArea TEST areas/test -$ 2:250/300\n",
             false);
    write_binkd_config(a, "2:250/300", "node 2:250/100@fidonet 127.0.0.1:" + std::to_string(port_) + " SESSION\n");
    write_binkd_config(b, "2:250/100",
                       "iport " + std::to_string(port_) + "\nlisten 127.0.0.1\nnode 2:250/300@fidonet - SESSION\n");
    server_.emplace(binkd, std::vector<std::string>{"-s", "-q", b.path("binkd.conf")}, b.path(""));
  }

  // True once B's binkd takes calls.
  bool listening() {
    return port_ != 0 && within(20000, [&] { return !server_->running() || accepts(port_); }) && server_->running();
  }
  std::string logs() const {
    return "A:\n" + read_file(a.path("binkd.log")) + "B:\n" + read_file(b.path("binkd.log"));
  }
  // A's binkd calls B once; its exit code, -1 when it did not end.
  int poll() {
    Binkd call(binkd_, {"-p", "-q", a.path("binkd.conf")}, a.path(""));
    return call.ended_within(20000) ? call.exit_code() : -1;
  }
  // The name of a file B received (names ending in ".bad" aside), "" when
  // none came.
  std::string received() {
    std::string name;
    within(20000, [&] {
      for (const std::string& n : list_dir(b.path("in"))) {
        if (!n.ends_with(".bad")) name = n;
      }
      return !name.empty();
    });
    return name;
  }
  // The ids of the messages in B's area.
  std::set<int> stored() const {
    std::set<int> ids;
    if (!exists(b.path("areas/test.sqd"))) return ids;
    for (const StoredMessage& m : read_area(b.path("areas/test"), true)) {
      for (int id : ids_in(m.text)) ids.insert(id);
      // As A forwarded it: PATH gains A, SEEN-BY holds all three.
      EXPECT_TRUE(m.text.ends_with("SEEN-BY: 250/100 200 300\r\x01PATH: 250/200 300\r")) << m.text;
    }
    return ids;
  }

  Scratch a, b;

 private:
  std::string binkd_;
  int port_;
  std::optional<Binkd> server_;  // goes before the directories
};

// Echomail for TEST from 2:250/200, a link of A's.
std::string echo_from_200(int id) {
  PacketMessage m;
  m.orig_node = 200, m.dest_node = 300;
  m.from = "Joe Sender", m.subject = "Test";
  m.text = echomail_text("TEST", "id=" + std::to_string(id), "250/200", "250/200", "2:250/200");
  return PacketBuilder({2, 250, 200, 0}, {2, 250, 300, 0}).message(m).terminator().bytes();
}

TEST(Binkd, CarriesEchomailFromOneUlvaneToTheOther) {
  const std::string binkd = binkd_program();
  if (binkd.empty()) GTEST_SKIP() << "binkd is not installed";
  const std::string right = "App Ulvane Password 2:250/300 RIGHT\n";
  struct Case {
    const char* what;
    std::string a_lines, b_lines;  // of the two ULVANE.CFG files
    std::string code, reason;      // of the PKT line that refuses the packet on B; no code: tossed
  } cases[] = {
      {"bare packets", "", "", "", ""},
      {"zip bundles with the right packet password",
       "App Ulvane Pack 2:250/100 zip\nApp Ulvane Password 2:250/100 RIGHT\n", right, "", ""},
      {"a wrong packet password", "App Ulvane Password 2:250/100 WRONG\n", right, "PKT002",
       "carries a wrong password"},
      {"no packet password", "", right, "PKT003", "carries no password though one is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkedSystems systems(binkd, c.a_lines, c.b_lines);
    Scratch& a = systems.a;
    Scratch& b = systems.b;
    ASSERT_TRUE(systems.listening()) << systems.logs();

    // Twice: the second run of A writes where binkd deleted its packet or
    // truncated its bundle after the first session.
    std::set<int> stored_ids;
    std::time_t last_run = 0;
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      // Packets are named by the second; B keeps a refused one under its name.
      while (std::time(nullptr) <= last_run) usleep(10000);
      a.inbound("a.pkt", echo_from_200(round));
      RunResult r = a.toss();
      last_run = std::time(nullptr);
      ASSERT_EQ(r.exit_code, 0) << r.out;
      ASSERT_NE(r.out.find("\nBSO002 1 packets for 2:250/100.0 handed to "), std::string::npos) << r.out;
      ASSERT_EQ(systems.poll(), 0) << systems.logs();
      EXPECT_FALSE(exists(a.path("bso/00fa0064.flo"))) << "not all sent\n" << systems.logs();

      std::string received = systems.received();
      ASSERT_NE(received, "") << systems.logs();
      const bool bundle = c.a_lines.find("zip") != std::string::npos;
      EXPECT_EQ(received.ends_with(".pkt"), !bundle) << received;

      r = b.toss({"-rin/*.bad"});
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_TRUE(b.outbound_files().empty());  // A, the only link, has seen it
      if (bundle) {
        EXPECT_NE(r.out.find("BUN001 Bundle in/" + received + " was unpacked (packets: 1)\n"), std::string::npos)
            << r.out;
      }
      if (c.code.empty()) {
        stored_ids.insert(round);
        EXPECT_EQ(r.out.find("PKT0"), std::string::npos) << r.out;
      } else {
        EXPECT_NE(r.out.find(c.code + " Packet in/" + received + " from 2:250/300.0 " + c.reason +
                             ", it is not tossed\n"),
                  std::string::npos)
            << r.out;
      }
      // Nothing left in in/ but the refused packets, renamed aside.
      std::vector<std::string> in = list_dir(b.path("in"));
      EXPECT_EQ(in.size(), c.code.empty() ? 0u : static_cast<size_t>(round)) << ::testing::PrintToString(in);
      for (const std::string& name : in) EXPECT_TRUE(name.ends_with(".bad")) << name;

      EXPECT_EQ(systems.stored(), stored_ids);
    }
  }
}

// binkd truncates a bundle once it is sent. A link polled after every run
// (crash) takes one bundle name of the day per run, and a day has 36: every
// run from the 37th on used to fail with BSO010 and keep the link's mail
// staged. Here 40 runs fall on one frozen second of one day (Debian's
// faketime), each bundle sent and emptied by binkd before the next run.
TEST(Binkd, AZipLinkPolledAfterEveryRunGetsAllItsMailThroughoutADay) {
  const std::string binkd = binkd_program();
  if (binkd.empty()) GTEST_SKIP() << "binkd is not installed";
  if (faketime_library().empty()) GTEST_SKIP() << "faketime is not installed";
  LinkedSystems systems(binkd, "App Ulvane Pack 2:250/100 zip\nApp Ulvane Flavour 2:250/100 crash\n", "");
  Scratch& a = systems.a;
  ASSERT_TRUE(systems.listening()) << systems.logs();

  // Frozen at the start: binkd's truncations, which carry the real time, are
  // never older than the run's clock, so no name looks a day old.
  char frozen[32];
  std::time_t start = std::time(nullptr);
  std::tm t;
  gmtime_r(&start, &t);
  std::strftime(frozen, sizeof frozen, "%Y-%m-%d %H:%M:%S", &t);
  static const char* const kDays[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  const std::string bundle = a.path("bso/000000c8.") + kDays[t.tm_wday] + "0";

  constexpr int kRuns = 40;
  std::set<int> sent;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE(run);
    a.inbound("a.pkt", echo_from_200(run));
    RunResult r = run_at_frozen_time(a, frozen, {"-pin/*.pkt"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // The emptied bundle's name, every time.
    ASSERT_NE(r.out.find("\nBSO002 1 packets for 2:250/100.0 handed to " + bundle + "\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(a.outbound_files().empty());
    ASSERT_EQ(systems.poll(), 0) << systems.logs();
    ASSERT_FALSE(exists(a.path("bso/00fa0064.clo"))) << "not sent\n" << systems.logs();
    ASSERT_EQ(read_file(bundle), "") << "not emptied\n" << systems.logs();

    std::string received = systems.received();
    ASSERT_NE(received, "") << systems.logs();
    r = systems.b.toss();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_NE(r.out.find("BUN001 Bundle in/" + received + " was unpacked (packets: 1)\n"), std::string::npos)
        << r.out;
    sent.insert(run);
  }
  EXPECT_EQ(systems.stored(), sent);
  EXPECT_EQ(sent.size(), static_cast<size_t>(kRuns));
}

}  // namespace
}  // namespace ulvane::testing
