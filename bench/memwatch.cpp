// memwatch REPORT PROGRAM [ARGS...]
//
// Runs PROGRAM and writes to REPORT what the run itself cost in memory:
//   anon_kib  the peak of its anonymous resident memory (RssAnon: heap, stack,
//             and the library pages it wrote to), the measure the benchmarks
//             and the soak hold against their bound;
//   hwm_kib   its peak resident size (VmHWM), which also counts the pages of
//             the shared libraries it maps and of the files it maps;
//   pss_kib   its proportional set size as it ends;
//   user_s, sys_s, wall_s  its CPU and wall time.
// RssAnon is read every millisecond and once more as the run ends (the run is
// traced only to stop it there, before its memory goes), so a run of any
// length is seen at its end. A run killed before its end reports no line of
// memory. The exit status is the program's; a program killed by a signal
// kills memwatch with the same signal.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "proc_fields.h"

namespace {

// A "Name:   1234 kB" field of a /proc file of pid, in KiB; -1 when absent.
long proc_kib(pid_t pid, const char* file, const char* field) {
  return proc_field_kib("/proc/" + std::to_string(pid) + "/" + file, field);
}

struct Peaks {
  long anon_kib = -1;
  long hwm_kib = -1;
  long pss_kib = -1;

  void sample(pid_t pid) {
    long anon = proc_kib(pid, "status", "RssAnon");
    if (anon > anon_kib) anon_kib = anon;
  }
  void last_look(pid_t pid) {
    sample(pid);
    hwm_kib = proc_kib(pid, "status", "VmHWM");
    pss_kib = proc_kib(pid, "smaps_rollup", "Pss");
  }
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void write_report(const char* path, const Peaks& peaks, const rusage& usage, double wall) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) {
    std::fprintf(stderr, "memwatch: cannot write %s: %s\n", path, std::strerror(errno));
    return;
  }
  if (peaks.anon_kib >= 0 && peaks.hwm_kib >= 0) {
    std::fprintf(f, "anon_kib %ld\nhwm_kib %ld\npss_kib %ld\n", peaks.anon_kib, peaks.hwm_kib, peaks.pss_kib);
  }
  std::fprintf(f, "user_s %.3f\nsys_s %.3f\nwall_s %.3f\n", seconds(usage.ru_utime), seconds(usage.ru_stime), wall);
  std::fclose(f);
}

// Follows the traced child to its end; returns its wait status.
int watch(pid_t child, Peaks& peaks, rusage& usage) {
  // The stop after exec: before it the child is a copy of memwatch, not the run.
  int status = 0;
  while (waitpid(child, &status, __WALL) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFSTOPPED(status)) return status;
  ptrace(PTRACE_SETOPTIONS, child, nullptr,
         reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL)));
  ptrace(PTRACE_CONT, child, nullptr, nullptr);
  const timespec pause{0, 1000000};
  for (;;) {
    pid_t got = wait4(child, &status, WNOHANG | __WALL, &usage);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) {
      peaks.sample(child);
      nanosleep(&pause, nullptr);
      continue;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) return status;
    if (!WIFSTOPPED(status)) continue;
    int signal_number = WSTOPSIG(status);
    int event = status >> 16;
    if (event == PTRACE_EVENT_EXIT) peaks.last_look(child);
    // A stop for an event (exit, a further exec) carries no signal to pass on.
    if (event != 0) signal_number = 0;
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal_number)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: memwatch REPORT PROGRAM [ARGS...]\n");
    return 2;
  }
  double started = now();
  pid_t child = fork();
  if (child < 0) {
    std::perror("memwatch: fork");
    return 2;
  }
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "memwatch: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  Peaks peaks;
  rusage usage{};
  int status = watch(child, peaks, usage);
  write_report(argv[1], peaks, usage, now() - started);
  if (status < 0) return 2;
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
