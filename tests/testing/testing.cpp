/*
 * Gives tests scratch files, captured output and child processes. A capture swaps descriptor 1 for
 * a file in memory and keeps the old one in file-level state, so calls must come in pairs, one
 * capture at a time. run_program forks, lets exec_in become the program, and collects its output
 * through two files in the working directory.
 */
#include "testing/testing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "testing/temp_path.h"

namespace ulvane::testing {

TempDir::TempDir() : path_(make_temp_dir("ulvane-test-")) {}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
int stdout_saved = -1;
int stdout_captured = -1;
}  // namespace

void capture_stdout() {
  // Text buffered before the capture must go to the old output, not into the captured text.
  std::fflush(nullptr);
  stdout_captured = memfd_create("captured-stdout", MFD_CLOEXEC);
  stdout_saved = dup(1);
  if (stdout_captured < 0 || stdout_saved < 0 || dup2(stdout_captured, 1) < 0) {
    throw std::runtime_error("cannot capture standard output");
  }
}

std::string captured_stdout() {
  // Flushed while descriptor 1 is still the memory file; after the dup2 the last buffered lines
  // would reach the real output.
  std::fflush(nullptr);
  dup2(stdout_saved, 1);
  close(stdout_saved);
  std::string text;
  char chunk[4096];
  ssize_t got;
  // Reads from explicit offsets, since the writes through descriptor 1 have moved the offset both
  // descriptors share.
  for (off_t at = 0; (got = pread(stdout_captured, chunk, sizeof chunk, at)) > 0; at += got) text.append(chunk, got);
  close(stdout_captured);
  stdout_saved = stdout_captured = -1;
  return text;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each path ends in execv or _exit, so the child does not return into the test or flush stdio
// buffers copied from the parent. 127 means it could not start the program.
void exec_in(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
             int out, int err) {
  if (chdir(cwd.c_str()) != 0) _exit(127);
  int in = open("/dev/null", O_RDONLY);
  int null_out = open("/dev/null", O_WRONLY);
  dup2(in, 0);
  dup2(out >= 0 ? out : null_out, 1);
  dup2(err >= 0 ? err : null_out, 2);
  setenv("TZ", "UTC", 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// A child killed by signal 9 gives 137.
int status_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd) {
  std::string out_path = cwd + "/.run-out";
  std::string err_path = cwd + "/.run-err";
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before exec_in changes directory, so a relative cwd names the same files for child
    // and parent.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    exec_in(program, args, cwd, out, err);
  }
  RunResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = status_code(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

}  // namespace ulvane::testing
