// A field of a /proc file, for the benchmarks that weigh a run's memory.
#ifndef ULVANE_BENCH_PROC_FIELDS_H
#define ULVANE_BENCH_PROC_FIELDS_H

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// A "Name:   1234 kB" field of the file at path (e.g. /proc/self/status), in
// KiB; -1 when absent.
inline long proc_field_kib(const std::string& path, const char* field) {
  std::ifstream in(path);
  std::string line;
  size_t length = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

#endif  // ULVANE_BENCH_PROC_FIELDS_H
