// Where tests, fuzz targets and benchmarks make their scratch files: in the
// directory TMPDIR names when it is set, else /tmp, so that a machine whose
// /tmp is small, shared or read-only can send them elsewhere. Header only, so
// that the fuzz targets use it without the rest of the test helpers.
#pragma once

#include <stdlib.h>  // mkdtemp, mkstemp
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace ulvane::testing {

// A mkdtemp/mkstemp pattern for a new name beginning with prefix in the
// temporary directory; throws when TMPDIR names no directory.
inline std::string temp_pattern(const std::string& prefix) {
  return (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
}

// A new directory there that only its maker may use.
inline std::string make_temp_dir(const std::string& prefix) {
  std::string path = temp_pattern(prefix);
  if (!mkdtemp(path.data())) throw std::runtime_error("cannot make a directory like " + path);
  return path;
}

// A new empty file there that only its maker may use.
inline std::string make_temp_file(const std::string& prefix) {
  std::string path = temp_pattern(prefix);
  int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("cannot make a file like " + path);
  close(fd);
  return path;
}

}  // namespace ulvane::testing
