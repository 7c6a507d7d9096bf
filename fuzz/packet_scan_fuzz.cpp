// Wildcard matching and renaming by pattern over arbitrary names and patterns:
// packet names come from other systems. Input: name, from pattern and to
// pattern separated by line feeds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/messages.h"
#include "support/packet_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? input.find('\n', at) : std::string::npos;
    if (end == std::string::npos) end = input.size();
    if (at < input.size()) parts[i] = input.substr(at, end - at);
    at = end + 1;
  }
  const char* name = parts[0].c_str();  // c_str stops at any NUL inside
  const char* from = parts[1].c_str();
  const char* to = parts[2].c_str();
  ulvane::error_flag = 0;
  bool matches = ulvane::wildcard_match(name, from);
  const char* result = ulvane::new_name(name, from, to);
  // A new name exists exactly when the name matches (up to 79 wildcards), and
  // never holds more than the name and the to pattern together.
  if (result && !matches) std::abort();
  if (!result && matches && std::strlen(from) <= ulvane::kMaxScanName) std::abort();
  if (result && std::strlen(result) > std::strlen(name) + std::strlen(to)) std::abort();
  if (ulvane::error_flag) std::abort();
  return 0;
}
