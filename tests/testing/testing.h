// Small helpers shared by the tests: a scratch directory, whole-file reads and
// writes, and running the real binaries with their output captured.
#pragma once

#include <string>
#include <vector>

namespace ulvane::testing {

// A fresh directory under TMPDIR (else /tmp), removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Standard output from capture_stdout() to captured_stdout(), which returns it:
// the lines a stage posts. Held in memory, since gtest's own capture makes its
// file under /tmp whatever TMPDIR says.
void capture_stdout();
std::string captured_stdout();

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void make_dirs(const std::string& path);
// Names in a directory (all entries but . and ..), sorted.
std::vector<std::string> list_dir(const std::string& path);

struct RunResult {
  int exit_code = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The child side of every runner: working directory cwd, standard input from
// /dev/null, output and errors to out and err (/dev/null when negative),
// TZ=UTC, then program with args.
[[noreturn]] void exec_in(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, int out, int err);
// A wait status as an exit code: the status, or 128 + the signal.
int status_code(int status);

// Runs program with args in directory cwd, environment TZ=UTC, no stdin.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd);

}  // namespace ulvane::testing
