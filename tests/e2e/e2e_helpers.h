// Helpers for end-to-end tests: a scratch system (configuration, inbound
// directory, areas, outbound directory), the real binary run in it, and
// readers for what it leaves behind, written independently of the code under
// test where the files are shared with other programs (packets).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/area_files.h"
#include "testing/packet_builder.h"
#include "testing/testing.h"

#if defined(__SANITIZE_ADDRESS__)
#define ULVANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ULVANE_TEST_SANITIZED 1
#endif
#endif
#ifndef ULVANE_TEST_SANITIZED
#define ULVANE_TEST_SANITIZED 0
#endif

namespace ulvane::testing {

// The programs under test were built with AddressSanitizer: several times
// slower, and reserving more address space than any limit a test would set.
inline constexpr bool kSanitized = ULVANE_TEST_SANITIZED;

// The scratch system: our address 2:250/300, outbound out/, NetArea net (*.MSG).
class Scratch {
 public:
  Scratch();
  std::string path(const std::string& name) const { return dir_ / name; }
  // Writes ULVANE.CFG with the standard lines and the given area lines.
  void config(const std::string& lines, bool standard = true);
  void inbound(const std::string& name, const std::string& bytes);
  RunResult run(const std::vector<std::string>& args, const std::string& program = ULVANE_BIN);
  RunResult toss(const std::vector<std::string>& extra = {});  // -pin/*.pkt plus extra
  // Names in out/ but the run lock ulvane.lck.
  std::vector<std::string> outbound_files() const;
  // All outbound packets, read back, in name order.
  std::vector<ReadPacket> outbound_packets() const;
  // The one outbound packet addressed to zone:net/node.point.
  ReadPacket packet_for(int zone, int net, int node, int point = 0) const;

 private:
  TempDir dir_;
};

// ---- The Binkley-style outbound ----

// One line of a flow file: its action ('^', '#', '~', ... or 0) and the path.
struct FlowEntry {
  std::string flow;  // the flow file, relative to the root's parent
  char action = 0;
  std::string path;
};

// What a mailer would send from the Binkley outbound rooted at root (the
// root, its <root>.<zzz> siblings and their .pnt directories).
struct BinkleyOutbound {
  std::vector<FlowEntry> entries;  // every line of every flow file
  std::vector<ReadPacket> packets;  // every packet listed: bare, or a member of a listed bundle
  std::vector<std::string> busy_flags;  // .bsy files, relative to the root's parent
  // Listed files that are missing or not whole (a packet not clean and
  // terminated, a bundle that does not read to its end), and files of the
  // outbound that no flow file lists (mail that would never be sent).
  std::string problems;
};
BinkleyOutbound read_binkley_outbound(const std::string& root);

// The members of a ZIP archive, name and bytes, in order; false when it does
// not read whole.
bool read_zip_members(const std::string& path, std::vector<std::pair<std::string, std::string>>& members);

// An echomail text: AREA line, body, tear, origin, SEEN-BY and PATH lines.
std::string echomail_text(const std::string& area, const std::string& body, const std::string& seenby,
                          const std::string& path, const std::string& origin = "2:250/100");

// ---- A frozen clock ----

// Debian's libfaketime, or "" when it is not installed. It is preloaded
// through env: the faketime wrapper leaves its shared-memory names behind and
// fails once a process id comes round again.
std::string faketime_library();
// Runs program with args in s under a clock stopped at when ("YYYY-MM-DD
// HH:MM:SS", UTC). REQUIRES: faketime_library() is not "".
RunResult run_at_frozen_time(Scratch& s, const std::string& when, const std::vector<std::string>& args,
                             const std::string& program = ULVANE_BIN);

// ---- Fault and robustness runs ----

struct RunLimits {
  int timeout_ms = 0;             // 0: none; a child that runs longer is killed with SIGKILL
  int64_t file_size_limit = -1;   // RLIMIT_FSIZE of the child, with SIGXFSZ ignored so that
                                  // writes fail with EFBIG; -1: none
  int64_t address_space_limit = -1;  // RLIMIT_AS of the child; -1: none
};

struct LimitedRunResult {
  int exit_code = -1;  // exit status, or 128 + signal
  int signal = 0;      // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  std::string out, err;
};

// As run_program, with the limits above; the output comes through pipes, so a
// file size limit applies to the files the program writes only.
LimitedRunResult run_program_limited(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& cwd, const RunLimits& limits);

// Starts program as run_program does (output discarded), kills it with SIGKILL
// after the given microseconds and reaps it. True when the kill ended it, false
// when it had exited by itself before.
bool run_program_killed_after(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, long microseconds);

// A system call of the traced program that changes a file: a write, a
// truncation, a creating open, an unlink, a rename, a link or a mkdir.
struct FileEvent {
  std::string call;    // "write", "unlink", ...
  std::string target;  // the file as the program named it, or its path through /proc
};

struct TracedRun {
  std::vector<FileEvent> events;  // up to and including the one it was killed at
  bool killed = false;
  int exit_code = -1;
};

// Runs program under ptrace, output discarded (or written to out_fd), and kills it with SIGKILL on
// entry to its kill_at-th file event (counted from 1, after the exec; 0 never
// kills), so that none of that call's work is done. Events on /dev files are
// not counted. False in *available when this system does not allow tracing.
// on_event, when given, is called at each event while the program waits
// before the call, so that a test can act between two of its writes.
// kill_before, when given, kills it on entry to the first event for which it
// returns true, as kill_at does.
TracedRun run_program_traced(const std::string& program, const std::vector<std::string>& args,
                             const std::string& cwd, size_t kill_at, bool* available = nullptr,
                             const std::function<void(const FileEvent&)>& on_event = {},
                             int out_fd = -1, const std::function<bool(const FileEvent&)>& kill_before = {});

// Problems of a Squish base, read without the kit: header fields, the message
// chain walked from its first frame against the index, entry by entry, and the
// free chain. Empty when the base is sound.
std::string squish_base_problems(const std::string& base);

// Problems reading an area through the kit: every message of a Squish base
// (1 to its count) and every message file of a *.MSG directory that holds at
// least a header must open and read. Empty when all do. *short_files counts
// *.MSG files shorter than a header, which the kit does not take as messages.
std::string area_read_problems(const std::string& path, bool squish, int* short_files = nullptr);

// The numbers written as "id=<number>" in a text, in order.
std::vector<int> ids_in(const std::string& text);

}  // namespace ulvane::testing
