// Runs that meet: two runs started at once, a run that finds another holding
// the run lock, and own outbound packets left with bytes behind their end by a
// run that was killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

// A run of the real binary in the background, its output going to files of the
// scratch system (outside in/ and out/).
class Background {
 public:
  // The child waits for go() before it starts the program, so that several
  // start at the same moment.
  Background(const Scratch& s, const std::string& tag, const std::vector<std::string>& args)
      : out_(s.path("." + tag + ".out")), err_(s.path("." + tag + ".err")) {
    int gate[2];
    EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);  // else the other child would hold it open
    pid_ = fork();
    if (pid_ == 0) {
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) < 0) {
      }
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      exec_in(ULVANE_BIN, args, s.path(""), out, err);
    }
    close(gate[0]);
    gate_ = gate[1];
  }
  ~Background() {
    if (gate_ >= 0) close(gate_);
    if (pid_ > 0 && !done_) waitpid(pid_, nullptr, 0);
  }
  void go() {
    close(gate_);
    gate_ = -1;
  }
  bool running() {
    if (done_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    done_ = true;
    result_.exit_code = status_code(status);
    return false;
  }
  RunResult finish() {
    if (!done_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      done_ = true;
      result_.exit_code = status_code(status);
    }
    result_.out = read_file(out_);
    result_.err = read_file(err_);
    std::remove(out_.c_str());
    std::remove(err_.c_str());
    return result_;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int gate_ = -1;
  bool done_ = false;
  RunResult result_;
};

// Holds the run lock of a scratch system as another run would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string after_start_line(const std::string& out) {
  size_t end = out.find('\n');
  EXPECT_EQ(out.rfind("ULV002 ", 0), 0u) << out;
  return end == std::string::npos ? "" : out.substr(end + 1);
}

PacketMessage echo(int id, const std::string& area = "PT") {
  PacketMessage m;
  m.dest_node = 300;
  std::string body = "id=" + std::to_string(id) + "\r";
  m.text = echomail_text(area, body, "250/100", "250/100");
  return m;
}

// ---- two runs at once ----

const char kThreeLinks[] = "EchoArea PT areas/pt 2:250/100 2:250/200 2:250/201 2:250/202\n";

TEST(TwoRuns, StartedTogetherTheyLoseNoForwardedMessage) {
  constexpr int kTrials = 20;
  constexpr int kPackets = 30;
  constexpr int kPerPacket = 20;
  std::set<int> all;
  for (int id = 1; id <= kPackets * kPerPacket; ++id) all.insert(id);
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Scratch s;
    s.config(kThreeLinks);
    for (int p = 0; p < kPackets; ++p) {
      PacketBuilder b(kLink, kMe);
      for (int k = 1; k <= kPerPacket; ++k) b.message(echo(p * kPerPacket + k));
      s.inbound("p" + std::to_string(100 + p) + ".pkt", b.terminator().bytes());
    }
    Background first(s, "first", {"-pin/*.pkt"});
    Background second(s, "second", {"-pin/*.pkt"});
    first.go();
    second.go();
    for (Background* run : {&first, &second}) {
      RunResult r = run->finish();
      if (getenv("LOCKDEBUG")) std::printf("%s", r.out.c_str());
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(list_dir(s.path("in")).empty());
    std::map<int, std::set<int>> got;  // node -> ids
    for (const auto& name : s.outbound_files()) {
      ReadPacket p = read_packet_file(read_file(s.path("out/" + name)));
      if (getenv("LOCKDEBUG")) std::printf("%s node %d msgs %zu size %zu\n", name.c_str(), p.dest_node(), p.messages.size(), read_file(s.path("out/" + name)).size());
      EXPECT_TRUE(p.clean && p.terminated) << name;
      for (const auto& m : p.messages) {
        for (int id : ids_in(m.text)) got[p.dest_node()].insert(id);
      }
    }
    for (int node : {200, 201, 202}) EXPECT_EQ(got[node], all) << "2:250/" << node;
    EXPECT_EQ(got.size(), 3u);
    if (HasFailure()) return;  // one broken trial tells the story
  }
}

// ---- the run lock ----

TEST(RunLock, ASecondRunGivesUpAfterTheWaitAndTouchesNothing) {
  struct Case {
    const char* line;  // the LockWait line, if any
    long seconds;      // the wait it gives
  };
  const Case cases[] = {
      {"App Ulvane LockWait 1\n", 1},
      {"App Ulvane LockWait 0\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Scratch s;
    s.config(std::string(c.line) + "EchoArea TEST areas/test -$ 2:250/100 2:250/200\n");
    std::string packet = PacketBuilder(kLink, kMe).message(echo(1, "TEST")).terminator().bytes();
    s.inbound("a.pkt", packet);
    HeldLock held(s.path("out/ulvane.lck"));
    auto start = std::chrono::steady_clock::now();
    RunResult r = s.toss();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(after_start_line(r.out), "ULV010 Another run holds the lock out/ulvane.lck, gave up after " +
                                           std::to_string(c.seconds) + " seconds\n");
    EXPECT_GE(waited, std::chrono::seconds(c.seconds));
    EXPECT_EQ(list_dir(s.path("in")), std::vector<std::string>{"a.pkt"});
    EXPECT_EQ(read_file(s.path("in/a.pkt")), packet);
    EXPECT_EQ(list_dir(s.path("out")), std::vector<std::string>{"ulvane.lck"});
    EXPECT_EQ(read_file(s.path("out/ulvane.lck")), "");
    EXPECT_TRUE(list_dir(s.path("areas")).empty());
    EXPECT_FALSE(exists(s.path("net")));
  }
}

TEST(RunLock, ARunWaitsForTheLockAndThenTosses) {
  Scratch s;
  s.config("App Ulvane LockWait 60\nEchoArea TEST areas/test -$ 2:250/100 2:250/200\n");
  s.inbound("a.pkt", PacketBuilder(kLink, kMe).message(echo(1, "TEST")).terminator().bytes());
  HeldLock held(s.path("out/ulvane.lck"));
  Background run(s, "run", {"-pin/*.pkt"});
  run.go();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Still waiting, and nothing touched yet.
  EXPECT_TRUE(run.running());
  EXPECT_TRUE(exists(s.path("in/a.pkt")));
  EXPECT_FALSE(exists(s.path("areas/test.sqd")));
  held.release();
  RunResult r = run.finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("ULV010"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(s.path("in/a.pkt")));
  EXPECT_EQ(read_area(s.path("areas/test"), true).size(), 1u);
  EXPECT_EQ(s.packet_for(2, 250, 200).messages.size(), 1u);
}

TEST(RunLock, TheLockFileLiesWhereThePacketsLie) {
  struct Case {
    const char* outbound;  // "App Ulvane Outbound" text
    const char* lock;      // where the lock file is made
  };
  const Case cases[] = {
      {"out/", "out/ulvane.lck"},
      {"out/pre", "out/ulvane.lck"},  // packets out/preXXXXXXXX.PKT
      {"", "ulvane.lck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outbound);
    Scratch s;
    s.config("Address 2:250/300\nApp Ulvane Outbound " + std::string(c.outbound) + "\nNetArea NETMAIL net\n", false);
    RunResult r = s.toss();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(exists(s.path(c.lock)));
    EXPECT_EQ(read_file(s.path(c.lock)), "");
    // A second run finds the lock file and takes it again.
    EXPECT_EQ(s.toss().exit_code, 0);
  }
}

TEST(RunLock, AnOutboundDirectoryThatCannotHoldTheLockIsEfl001) {
  Scratch s;
  s.config("Address 2:250/300\nApp Ulvane Outbound missing/\nNetArea NETMAIL net\n", false);
  s.inbound("a.pkt", PacketBuilder(kLink, kMe).terminator().bytes());
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(after_start_line(r.out),
            "EFL001 Failed to open file missing/ulvane.lck in mode a - errno is 2, error string is No such file or "
            "directory\n");
  EXPECT_TRUE(exists(s.path("in/a.pkt")));
}

// ---- bytes behind the end of own packets ----

// What a commit cut short leaves behind the terminator: the new messages but
// their first two bytes, and maybe the new terminator.
std::string spilled_bytes(size_t size) {
  std::string bytes = packed_message(echo(99, "PT")).substr(2);
  while (bytes.size() < size) bytes += packed_message(echo(98, "PT"));
  bytes.resize(size);
  return bytes + std::string(2, '\0');
}

// The packet name a run makes in the given second, with counter 0 (TZ=UTC).
std::string packet_name(std::time_t t) {
  std::tm tm;
  gmtime_r(&t, &tm);
  unsigned long seconds = static_cast<unsigned long>(((tm.tm_yday * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec);
  char name[32];
  std::snprintf(name, sizeof name, "%.8lX.PKT", (seconds * 256ul) & 0xFFFFFFFFul);
  return name;
}

TEST(CutBack, OwnPacketsLoseTheBytesBehindTheirEndAndAreAppendedTo) {
  Scratch s;
  s.config("EchoArea PT areas/pt -0 2:250/100 2:250/200\n");
  s.inbound("a.pkt", PacketBuilder(kLink, kMe).message(echo(1)).message(echo(2)).terminator().bytes());

  // The packet the run will open for 2:250/200 is one of these, whichever
  // second it starts in; every one of them was left behind by a killed run.
  const std::string whole = PacketBuilder(kMe, {2, 250, 200, 0}).message(echo(7)).terminator().bytes();
  std::map<std::string, std::string> left;  // name -> bytes
  std::time_t now = std::time(nullptr);
  for (int ahead = 0; ahead < 8; ++ahead) {
    std::string name = packet_name(now + ahead);
    left[name] = whole + spilled_bytes(1000 + 100 * static_cast<size_t>(ahead));
    write_file(s.path("out/" + name), left[name]);
  }
  // Not our names, or not our packets: never cut.
  std::map<std::string, std::string> others = {
      {"0000001a.PKT", whole + spilled_bytes(50)},
      {"00000001.pkt", whole + spilled_bytes(50)},
      {"X0000001.PKT", whole + spilled_bytes(50)},
      {"00000002.PKT", PacketBuilder({2, 250, 999, 0}, {2, 250, 200, 0}).message(echo(7)).terminator().bytes() +
                           spilled_bytes(50)},
  };
  for (const auto& [name, bytes] : others) write_file(s.path("out/" + name), bytes);

  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string lines;
  for (const auto& [name, bytes] : left) {
    lines += "ULV011 Outbound packet out/" + name + " had " + std::to_string(bytes.size() - whole.size()) +
             " bytes after its end, cut back\n";
  }
  EXPECT_EQ(after_start_line(r.out).rfind(lines + "ULV003 ", 0), 0u) << r.out;

  int appended = 0;
  for (const auto& [name, bytes] : left) {
    SCOPED_TRACE(name);
    std::string now_bytes = read_file(s.path("out/" + name));
    ASSERT_GE(now_bytes.size(), whole.size());
    if (now_bytes == whole) continue;
    // The run's packet: its messages in place of the terminator, nothing lost behind it.
    ++appended;
    EXPECT_EQ(now_bytes.substr(0, whole.size() - 2), whole.substr(0, whole.size() - 2));
    ReadPacket p = read_packet_file(now_bytes);
    EXPECT_TRUE(p.clean && p.terminated);
    ASSERT_EQ(p.messages.size(), 3u);
    EXPECT_EQ(ids_in(p.messages[1].text), std::vector<int>{1});
    EXPECT_EQ(ids_in(p.messages[2].text), std::vector<int>{2});
  }
  EXPECT_EQ(appended, 1);
  for (const auto& [name, bytes] : others) EXPECT_EQ(read_file(s.path("out/" + name)), bytes) << name;
  EXPECT_EQ(s.outbound_files().size(), left.size() + others.size());
}

}  // namespace
}  // namespace ulvane::testing
