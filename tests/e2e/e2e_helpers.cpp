/*
 * Prepares a directory for a program run, starts programs in it under various conditions, and
 * checks the packets, flow files, archives and message bases they leave. A test writes the
 * configuration and inbound packets first, runs the program, then calls the readers, which return
 * what they find wrong as text, empty when there is nothing. The run helpers that fork share one
 * shape: the child sets itself up and calls exec_in, while the parent watches it and reaps it. The
 * traced run adds a stop at each system call, where file_event decides whether the call counts as
 * an event.
 */
#include "e2e/e2e_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>

#include "msgbase/kit.h"
#include "support/archive_file.h"
#include "support/platform.h"

namespace ulvane::testing {

Scratch::Scratch() {
  // The standard configuration and the -p argument name these directories by relative paths, which
  // hold because run passes this directory along as the place to run in.
  make_dirs(dir_ / "in");
  make_dirs(dir_ / "out");
  make_dirs(dir_ / "areas");
}

void Scratch::config(const std::string& lines, bool standard) {
  std::string text;
  if (standard) text = "Address 2:250/300\nApp Ulvane Outbound out/\nNetArea NETMAIL net\n";
  write_file(dir_ / "ULVANE.CFG", text + lines);
}

void Scratch::inbound(const std::string& name, const std::string& bytes) { write_file(dir_ / ("in/" + name), bytes); }

RunResult Scratch::run(const std::vector<std::string>& args, const std::string& program) {
  return run_program(program, args, dir_.path());
}

RunResult Scratch::toss(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"-pin/*.pkt"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run(args);
}

std::vector<std::string> Scratch::outbound_files() const {
  std::vector<std::string> names = list_dir(dir_ / "out");
  // The run lock lives beside the packets and is no output of a run.
  std::erase(names, std::string("ulvane.lck"));
  return names;
}

std::vector<ReadPacket> Scratch::outbound_packets() const {
  std::vector<ReadPacket> packets;
  for (const auto& name : outbound_files()) packets.push_back(read_packet_file(read_file(dir_ / ("out/" + name))));
  return packets;
}

// No match returns an empty packet and several return the last one. The count is checked with
// EXPECT because the fatal ASSERT macros work only in functions returning void, so a caller goes
// on after a mismatch.
ReadPacket Scratch::packet_for(int zone, int net, int node, int point) const {
  ReadPacket found;
  int count = 0;
  for (const auto& p : outbound_packets()) {
    if (p.dest_zone() == zone && p.dest_net() == net && p.dest_node() == node && p.dest_point() == point) {
      found = p;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << "packets for " << zone << ":" << net << "/" << node << "." << point;
  return found;
}

// ---- The Binkley-style outbound ----

bool read_zip_members(const std::string& path, std::vector<std::pair<std::string, std::string>>& members) {
  members.clear();
  int fd = platform::open_file(path.c_str(), platform::FileOpen::kReadOnly);
  if (fd < 0) return false;
  bool whole = false;
  {
    // The reader has a block of its own so that it is destroyed before the descriptor it reads
    // from is closed.
    ArchiveReader reader;
    if (reader.open(fd)) {
      for (;;) {
        ArchiveReader::Next next = reader.next();
        if (next != ArchiveReader::Next::kMember) {
          // Only a clean end of the archive makes it whole. An error, here or while reading data,
          // leaves the flag false, and members keeps those read completely before it.
          whole = next == ArchiveReader::Next::kEnd;
          break;
        }
        std::string bytes;
        char block[16384];
        int64_t n;
        while ((n = reader.read_data(block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
        if (n < 0) break;
        members.emplace_back(reader.member_name(), bytes);
      }
    }
  }
  platform::close_file(fd);
  return whole;
}

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Accepts names such as 00fa012c.flo: a dot fourth from the end, one of the letters f, c, d, h or
// i, then "lo".
bool is_flow_name(const std::string& name) {
  return name.size() > 4 && name[name.size() - 4] == '.' && ends_with(name, "lo") &&
         std::string("fcdhi").find(name[name.size() - 3]) != std::string::npos;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string whole_packet_problem(const std::string& bytes, ReadPacket& p) {
  // The packet is handed back even when it has a problem, so the caller can still show what was
  // readable.
  p = read_packet_file(bytes);
  if (!p.clean || !p.terminated) return "not a whole packet";
  return "";
}

}  // namespace

BinkleyOutbound read_binkley_outbound(const std::string& root) {
  BinkleyOutbound b;
  // The root needs a slash in it and none at its end: /t/out splits into the parent /t and the
  // base out.
  size_t slash = root.rfind('/');
  std::string parent = root.substr(0, slash);
  std::string base = root.substr(slash + 1);
  // The directories of the outbound, relative to parent.
  std::vector<std::string> dirs;
  for (const auto& name : list_dir(parent)) {
    // With the base out this keeps out and out.003 but passes over outer, since a sibling must go
    // on with a dot.
    if (name != base && name.rfind(base + ".", 0) != 0) continue;
    if (!is_directory(parent + "/" + name)) continue;
    dirs.push_back(name);
    for (const auto& inner : list_dir(parent + "/" + name)) {
      if (ends_with(inner, ".pnt") && is_directory(parent + "/" + name + "/" + inner)) dirs.push_back(name + "/" + inner);
    }
  }
  std::set<std::string> files;  // absolute paths of the outbound's files, flow files and flags aside
  for (const auto& dir : dirs) {
    for (const auto& name : list_dir(parent + "/" + dir)) {
      std::string relative = dir + "/" + name;
      std::string path = parent + "/" + relative;
      if (name[0] == '.' || is_directory(path)) continue;  // hidden names are being written
      if (ends_with(name, ".bsy")) {
        b.busy_flags.push_back(relative);
      } else if (is_flow_name(name)) {
        std::string text = read_file(path);
        size_t at = 0;
        while (at < text.size()) {
          size_t end = text.find('\n', at);
          if (end == std::string::npos) end = text.size();
          std::string line = text.substr(at, end - at);
          at = end + 1;
          if (line.empty()) continue;
          FlowEntry e;
          e.flow = relative;
          // A line that starts with a slash is a bare path and keeps action 0. Otherwise the first
          // character is the action: "#/t/out/a.zip" becomes '#' and /t/out/a.zip. Paths are later
          // compared as text, so a flow file must spell them just as parent and relative are
          // joined above.
          if (line[0] != '/') {
            e.action = line[0];
            line.erase(0, 1);
          }
          e.path = line;
          b.entries.push_back(e);
        }
      } else {
        files.insert(path);
      }
    }
  }
  std::set<std::string> listed;
  for (const FlowEntry& e : b.entries) {
    // A '~' line does not count as listing its file. If the file still exists and no other line
    // names it, it is reported below as listed in no flow file.
    if (e.action == '~') continue;
    listed.insert(e.path);
    if (!exists(e.path)) {
      b.problems += e.flow + " lists " + e.path + ", which is missing\n";
    } else if (e.action == '#') {
      std::vector<std::pair<std::string, std::string>> members;
      // Members read before an archive failed are still checked and added, so one damaged bundle
      // can give several problem lines.
      if (!read_zip_members(e.path, members)) b.problems += "bundle " + e.path + " does not read whole\n";
      for (const auto& [member, packet] : members) {
        ReadPacket p;
        std::string problem = whole_packet_problem(packet, p);
        if (!problem.empty()) b.problems += "member " + member + " of " + e.path + ": " + problem + "\n";
        b.packets.push_back(p);
      }
    } else {
      ReadPacket p;
      std::string problem = whole_packet_problem(read_file(e.path), p);
      if (!problem.empty()) b.problems += e.path + ": " + problem + "\n";
      b.packets.push_back(p);
    }
  }
  for (const auto& f : files) {
    if (!listed.count(f)) b.problems += f.substr(parent.size() + 1) + " is listed in no flow file\n";
  }
  return b;
}

std::string echomail_text(const std::string& area, const std::string& body, const std::string& seenby,
                          const std::string& path, const std::string& origin) {
  // A carriage return is added after the body, so a body that already ends in one, such as
  // "id=1\r", is followed by a blank line before the tear line.
  std::string t = "AREA:" + area + "\r" + body + "\r--- test\r * Origin: A test system (" + origin + ")\r";
  if (!seenby.empty()) t += "SEEN-BY: " + seenby + "\r";
  // The hex escape stops at P because P is no hex digit. A word beginning with A to F in its place
  // would be read as part of the escape.
  if (!path.empty()) t += "\x01PATH: " + path + "\r";
  return t;
}

// ---- A frozen clock ----

std::string faketime_library() {
  std::error_code error;
  // With the error code, a missing /usr/lib gives an empty loop instead of an exception.
  for (const auto& arch : std::filesystem::directory_iterator("/usr/lib", error)) {
    std::string path = arch.path().string() + "/faketime/libfaketime.so.1";
    if (exists(path)) return path;
  }
  return "";
}

// libfaketime names shared memory after the process id and removes it at
// exit; a killed process (the soak kills many) leaves it, and a later one
// whose id comes round again cannot start. The names of gone processes go.
static void clear_faketime_leftovers() {
  static const std::regex kName("(?:faketime_shm_|sem\\.faketime_sem_)([0-9]+)");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    std::smatch m;
    std::string name = entry.path().filename().string();
    if (!std::regex_match(name, m, kName)) continue;
    // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH means it is
    // gone: EPERM comes from a live process of another user, whose names must stay.
    if (kill(static_cast<pid_t>(std::stol(m[1].str())), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove(entry.path(), error);
    }
  }
}

RunResult run_at_frozen_time(Scratch& s, const std::string& when, const std::vector<std::string>& args,
                             const std::string& program) {
  clear_faketime_leftovers();
  // A sanitized program must not refuse to start behind the preloaded library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The variables are passed as arguments to env, so the library is preloaded into the program and
  // not into env or the test itself. Options already in ASAN_OPTIONS are kept after the added one.
  std::vector<std::string> command{"LD_PRELOAD=" + faketime_library(), "FAKETIME=" + when,
                                   "ASAN_OPTIONS=verify_asan_link_order=0:" + std::string(asan ? asan : ""), program};
  command.insert(command.end(), args.begin(), args.end());
  return s.run(command, "/usr/bin/env");
}

// ---- Fault and robustness runs ----

LimitedRunResult run_program_limited(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& cwd, const RunLimits& limits) {
  LimitedRunResult result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the program from inheriting these descriptors themselves, read ends
  // included. If either pipe fails, the result goes back with its default exit code of -1.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // a timeout kills whatever the program started, too
    if (limits.file_size_limit >= 0) {
      // Ignored (not caught), so it stays ignored across exec.
      signal(SIGXFSZ, SIG_IGN);
      // The soft and hard limits are equal, so an unprivileged program cannot raise its own limit
      // again. Status 126 tells a limit that could not be set from a program that ran.
      rlimit limit{static_cast<rlim_t>(limits.file_size_limit), static_cast<rlim_t>(limits.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (limits.address_space_limit >= 0) {
      rlimit limit{static_cast<rlim_t>(limits.address_space_limit), static_cast<rlim_t>(limits.address_space_limit)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    exec_in(program, args, cwd, out_pipe[1], err_pipe[1]);
  }
  setpgid(pid, pid);  // also here, so that the group exists whoever runs first
  // The parent must give up its write ends, or the reads below would never see the end of the
  // output and the loop would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.timeout_ms);
  // Both pipes are watched together. Reading one to its end first could hang, with the program
  // blocked on the other once that was full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    // Minus one waits without limit: when no timeout is set, and after the kill, when only the
    // ends of the pipes are still to come.
    int wait_ms = -1;
    if (limits.timeout_ms > 0 && !result.timed_out) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Killing the child's group closes every end of the pipes.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        result.timed_out = true;
        continue;
      }
      // The cast cuts 7.6 ms down to 7. The extra millisecond lets poll wake after the deadline
      // instead of shortly before it.
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    int ready = poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // Descriptors are still open here only when poll failed and broke off the loop.
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = status_code(status);
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

bool run_program_killed_after(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, long microseconds) {
  pid_t pid = fork();
  if (pid == 0) exec_in(program, args, cwd, -1, -1);
  // Splits the delay into seconds and nanoseconds: 2500000 microseconds become 2 s and 500000000
  // ns.
  timespec delay{microseconds / 1000000, (microseconds % 1000000) * 1000};
  // nanosleep stores the time left in delay, so a signal does not make the wait start over.
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
  // The child has not been reaped yet, so its process id cannot have passed to another process,
  // even if it has already exited.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

namespace {

std::string child_string(pid_t pid, uint64_t address) {
  std::string s;
  while (s.size() < 4096) {
    // The call returns the word itself, for which -1 is a valid value, so only errno, cleared
    // beforehand, tells a failure. A failed read ends the string with what was gathered so far.
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address + s.size()), nullptr);
    if (errno != 0) break;
    for (size_t i = 0; i < sizeof word; ++i) {
      // Takes the lowest byte first, which is memory order on a little-endian machine.
      char c = static_cast<char>((static_cast<unsigned long>(word) >> (8 * i)) & 0xFF);
      if (c == '\0') return s;
      s += c;
    }
  }
  return s;
}

std::string child_fd_path(pid_t pid, uint64_t fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(pid), static_cast<unsigned long long>(fd));
  ssize_t n = readlink(link, target, sizeof target - 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

// The file event of a system call entry, if it is one.
bool file_event(pid_t pid, const __ptrace_syscall_info& info, FileEvent* event) {
  const auto* a = info.entry.args;
  auto fd_call = [&](const char* name) {
    event->call = name;
    event->target = child_fd_path(pid, a[0]);
    return true;
  };
  auto path_call = [&](const char* name, int path_arg) {
    event->call = name;
    event->target = child_string(pid, a[path_arg]);
    return true;
  };
  // Path targets are the raw argument, without resolving a directory descriptor. A rename reports
  // its old name and a link its new one, and sync has no target at all.
  switch (info.entry.nr) {
    case SYS_write: return fd_call("write");
    case SYS_pwrite64: return fd_call("pwrite64");
    case SYS_writev: return fd_call("writev");
    case SYS_pwritev: return fd_call("pwritev");
    case SYS_pwritev2: return fd_call("pwritev2");
    case SYS_ftruncate: return fd_call("ftruncate");
    case SYS_fallocate: return fd_call("fallocate");
    case SYS_fsync: return fd_call("fsync");
    case SYS_fdatasync: return fd_call("fdatasync");
    case SYS_syncfs: return fd_call("syncfs");
    case SYS_sync: event->call = "sync"; return true;
    case SYS_truncate: return path_call("truncate", 0);
    case SYS_openat:
      // An open that neither creates nor truncates changes no file, so it is no event.
      if (!(a[2] & (O_CREAT | O_TRUNC))) return false;
      return path_call("openat", 1);
    case SYS_unlinkat: return path_call("unlinkat", 1);
    case SYS_renameat: return path_call("renameat", 1);
    case SYS_renameat2: return path_call("renameat2", 1);
    case SYS_linkat: return path_call("linkat", 3);
    case SYS_mkdirat: return path_call("mkdirat", 1);
#ifdef SYS_open
    // Some architectures offer only the calls ending in "at". The presence of open stands for the
    // whole group of older ones here.
    case SYS_open:
      if (!(a[1] & (O_CREAT | O_TRUNC))) return false;
      return path_call("open", 0);
    case SYS_creat: return path_call("creat", 0);
    case SYS_unlink: return path_call("unlink", 0);
    case SYS_rename: return path_call("rename", 0);
    case SYS_link: return path_call("link", 1);
    case SYS_mkdir: return path_call("mkdir", 0);
#endif
    default: return false;
  }
}

}  // namespace

TracedRun run_program_traced(const std::string& program, const std::vector<std::string>& args,
                             const std::string& cwd, size_t kill_at, bool* available,
                             const std::function<void(const FileEvent&)>& on_event, int out_fd,
                             const std::function<bool(const FileEvent&)>& kill_before) {
  TracedRun result;
  if (available) *available = true;
  pid_t pid = fork();
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    // Stops the child before the exec, so that the parent can set its trace options first. If
    // tracing was refused, the child exits instead, and the parent takes the missing stop as "not
    // available".
    raise(SIGSTOP);
    exec_in(program, args, cwd, out_fd, -1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFSTOPPED(status)) {
    if (available) *available = false;
    result.exit_code = status_code(status);
    return result;
  }
  // TRACESYSGOOD marks system call stops with 0x80, which separates them from real traps.
  // TRACEEXEC reports the exec, and EXITKILL ends the child if the test process dies.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr,
         reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
  bool execed = false;
  int deliver = 0;
  for (;;) {
    // Runs the child to its next stop, passing on the signal that caused the last one. Without
    // that the program would never receive its signals.
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    if (waitpid(pid, &status, 0) < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      result.exit_code = status_code(status);
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info;
      std::memset(&info, 0, sizeof info);
      // Calls before the exec belong to the forked test process and are left out. A call stops at
      // entry and again at exit; taking only the entry counts it once, and before it has done
      // anything.
      if (!execed || ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
          info.op != PTRACE_SYSCALL_INFO_ENTRY) {
        continue;
      }
      FileEvent event;
      if (!file_event(pid, info, &event) || event.target.rfind("/dev/", 0) == 0) continue;
      // The event is recorded and shown to on_event before the kill is decided, so the call the
      // program dies at is the last in the list.
      result.events.push_back(event);
      if (on_event) on_event(event);
      if ((kill_at != 0 && result.events.size() == kill_at) || (kill_before && kill_before(event))) {
        kill(pid, SIGKILL);
        // Further stops may be reported before the death, so waiting goes on until the child is
        // really gone.
        while (waitpid(pid, &status, 0) >= 0 && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
        result.killed = true;
        result.exit_code = 128 + SIGKILL;
        break;
      }
    } else if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
      execed = true;
    } else if (sig != SIGTRAP && !(sig == SIGSTOP && !execed)) {
      deliver = sig;
    }
  }
  return result;
}

namespace {

int word_at(const std::string& b, size_t at) {
  // Low byte first: 1C 00 reads as 28. The unsigned casts keep bytes from 0x80 up from turning
  // negative. The caller must know that both bytes exist.
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t u32_at(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace

std::string squish_base_problems(const std::string& base) {
  std::string sqd = read_file(base + ".sqd");
  std::string sqi = read_file(base + ".sqi");
  // Checks go from the outside in and the first problem returns, because later reads rely on
  // earlier bounds. This one covers every header field read below.
  if (sqd.size() < 256) return "data file shorter than its header\n";
  if (word_at(sqd, 0) != 256 || word_at(sqd, 130) != 28) return "header sizes\n";
  uint32_t count = u32_at(sqd, 4), high = u32_at(sqd, 8), next_umsgid = u32_at(sqd, 20);
  uint32_t first = u32_at(sqd, 104), last = u32_at(sqd, 108), first_free = u32_at(sqd, 112),
           last_free = u32_at(sqd, 116), end = u32_at(sqd, 120);
  std::string where = " (" + std::to_string(count) + " messages)\n";
  if (high != count) return "highest message differs from the count" + where;
  // From here on, a frame that lies within end also lies within the data read.
  if (end > sqd.size()) return "end offset beyond the data file" + where;
  // The product is taken in 64 bits: a damaged count of 400000000 needs 4800000000 bytes, which
  // would wrap in 32.
  if (sqi.size() < uint64_t{count} * 12) return "index shorter than the count" + where;
  // Any free frame counts as a problem, so this suits only bases from which nothing was deleted.
  if (first_free != 0 || last_free != 0) return "free chain in a base nothing was deleted from" + where;
  uint32_t at = first, prev = 0, last_umsgid = 0;
  // The count bounds the walk, so a chain that loops back on itself cannot keep it going.
  for (uint32_t n = 1; n <= count; ++n) {
    std::string m = " at message " + std::to_string(n) + where;
    if (at < 256 || uint64_t{at} + 28 > end) return "chain leaves the used file" + m;
    if (u32_at(sqd, at) != 0xAFAE4453) return "frame identifier" + m;
    uint32_t next = u32_at(sqd, at + 4), back = u32_at(sqd, at + 8), frame_length = u32_at(sqd, at + 12),
             message_length = u32_at(sqd, at + 16), control_length = u32_at(sqd, at + 20);
    if (word_at(sqd, at + 24) != 0) return "frame type" + m;
    if (back != prev) return "previous link" + m;
    // A first frame at 256 with length 300 takes the bytes up to 584, so end must be at least
    // that.
    if (uint64_t{at} + 28 + frame_length > end) return "frame beyond the used file" + m;
    // With 40 bytes of control data the message length must be at least 278, and the frame must
    // hold all of it.
    if (message_length > frame_length || uint64_t{238} + control_length > message_length) return "lengths" + m;
    // Index entries are 12 bytes, so the one for message 3 starts at byte 24.
    size_t entry = size_t{n - 1} * 12;
    if (u32_at(sqi, entry) != at) return "index entry offset differs from the chain" + m;
    uint32_t umsgid = u32_at(sqi, entry + 4);
    // Starting from 0, this refuses a UMSGID of 0, a repeated one and a falling one, as well as
    // any the header has not yet given out.
    if (umsgid <= last_umsgid || umsgid >= next_umsgid) return "UMSGID order" + m;
    last_umsgid = umsgid;
    prev = at;
    at = next;
  }
  // In an empty base the loop does not run and at is still first, so a leftover first frame is
  // caught here.
  if (at != 0) return "chain goes on after the last message" + where;
  if (last != prev || (count == 0 && first != 0)) return "last frame" + where;
  return "";
}

std::string area_read_problems(const std::string& path, bool squish, int* short_files) {
  if (short_files) *short_files = 0;
  std::vector<uint32_t> numbers;
  if (squish) {
    // Filled from the count once the area is open.
  } else {
    static const std::regex kMessageFile("([0-9]+)\\.[mM][sS][gG]");
    for (const auto& name : list_dir(path)) {
      std::smatch m;
      if (!std::regex_match(name, m, kMessageFile)) continue;
      if (read_file(path + "/" + name).size() < 190) {
        if (short_files) ++*short_files;
        continue;
      }
      // The number in the file name is the message number asked of the kit: 12.msg is opened as
      // 12.
      numbers.push_back(static_cast<uint32_t>(std::stoul(m[1])));
    }
  }
  msgapi::MsgApiSetup setup;
  setup.default_zone = 2;
  if (msgapi::open_kit(setup) != 0) return "kit did not open\n";
  std::string problems;
  msgapi::AreaHandle* area =
      msgapi::open_area(path.c_str(), msgapi::kAreaOpen, squish ? msgapi::kTypeSquish : msgapi::kTypeMsg);
  if (!area) {
    problems = "area did not open, msgapierr " + std::to_string(msgapi::msgapierr) + "\n";
  } else {
    if (squish) {
      uint32_t count = msgapi::message_count(area);
      for (uint32_t n = 1; n <= count; ++n) numbers.push_back(n);
    }
    // One pair of buffers serves all messages, 1 MiB of text and 64 KiB of control data, whose
    // sizes are passed to each read.
    std::string text(1 << 20, '\0');
    std::string control(65536, '\0');
    for (uint32_t n : numbers) {
      msgapi::MessageHandle* m = msgapi::open_message(area, msgapi::kMessageRead, n);
      if (!m) {
        problems += "message " + std::to_string(n) + " did not open, msgapierr " +
                    std::to_string(msgapi::msgapierr) + "\n";
        continue;
      }
      msgapi::MsgHeader h;
      // A failed read is noted but still reaches the close below. A failed open skips it, having
      // no handle to close.
      if (msgapi::read_message(m, &h, 0, static_cast<uint32_t>(text.size()), text.data(),
                               static_cast<uint32_t>(control.size()), control.data()) < 0) {
        problems += "message " + std::to_string(n) + " did not read, msgapierr " +
                    std::to_string(msgapi::msgapierr) + "\n";
      }
      msgapi::close_message(m);
    }
    msgapi::close_area(area);
  }
  // Reached whether or not the area opened, so the kit is closed once for each successful open,
  // after the message and area handles.
  msgapi::close_kit();
  return problems;
}

std::vector<int> ids_in(const std::string& text) {
  static const std::regex kId("id=([0-9]+)");
  std::vector<int> ids;
  // Repeats and order are kept, so "id=7 id=12 id=7" gives 7, 12, 7 and a test can see duplicates.
  for (std::sregex_iterator i(text.begin(), text.end(), kId), e; i != e; ++i) ids.push_back(std::stoi((*i)[1]));
  return ids;
}

}  // namespace ulvane::testing
