#include "support/packet_scan.h"

#include <cstring>
#include <string>
#include <string_view>

#include "support/ascii.h"
#include "support/buffered_file.h"
#include "support/fixed_text.h"
#include "support/memory.h"
#include "support/messages.h"
#include "support/platform.h"

namespace ulvane {

namespace {

using ScanName = FixedText<kMaxScanName + 1>;

using ascii::to_lower;

void lower_all(ScanName& text) {
  for (char* c = text.data(); *c; ++c) *c = to_lower(*c);
}

// The text of the name that one wildcard of the pattern took.
struct Capture {
  char wildcard;  // '*' or '?'
  size_t start;
  size_t length;
};

// Matches name against pattern from the start of both. A "*" takes the fewest
// characters after which the rest matches, earlier stars first; the character
// after a "*" is literal unless it is "?", also when it is another "*". Only
// the latest star is ever widened: widening an earlier one can never help,
// since the later star could take those characters as well. That keeps the
// time at most length(name) * length(pattern) for any input.
//
// With captures, records the text of each wildcard in pattern order and gives
// up (no match) when the pattern holds more than room wildcards.
bool match(const char* name, const char* pattern, bool fold_case, Capture* captures, size_t room,
           size_t* count) {
  size_t n = 0;
  size_t p = 0;
  size_t used = 0;           // captures in use
  bool have_star = false;
  size_t star_p = 0;         // the latest star: its place in the pattern,
  size_t star_end = 0;       // where its text ends in the name now,
  size_t star_capture = 0;   // and its capture
  for (;;) {
    char pc = pattern[p];
    bool star = pc == '*' && !(have_star && p == star_p + 1);
    if (star) {
      if (captures) {
        if (used == room) return false;
        captures[used] = {'*', n, 0};
      }
      have_star = true;
      star_p = p;
      star_end = n;
      star_capture = used++;
      ++p;
      continue;
    }
    if (pc != '\0' && name[n] != '\0') {
      bool fits = pc == '?' || pc == name[n] || (fold_case && to_lower(pc) == to_lower(name[n]));
      if (fits) {
        if (pc == '?') {
          if (captures) {
            if (used == room) return false;
            captures[used] = {'?', n, 1};
          }
          ++used;
        }
        ++p;
        ++n;
        continue;
      }
    } else if (pc == '\0' && name[n] == '\0') {
      if (count) *count = used;
      return true;
    }
    // Mismatch: give the latest star one more character and go on after it.
    if (!have_star || name[star_end] == '\0') return false;
    ++star_end;
    n = star_end;
    p = star_p + 1;
    used = star_capture + 1;
    if (captures) captures[star_capture].length = star_end - captures[star_capture].start;
  }
}

// The new-name result, kept for the whole run and grown on demand.
char* result_buffer = nullptr;
size_t result_size = 0;

}  // namespace

int scan_files(const char* pattern, ScanCallback callback, void* context) {
  // Patterns come from options of at most 79 characters; a longer one would
  // not leave room for a single file name anyway.
  if (std::strlen(pattern) > kMaxScanName) return 1;
  const char* slash = std::strrchr(pattern, '/');
  size_t dir_length = slash ? static_cast<size_t>(slash - pattern) + 1 : 0;
  std::string_view dir(pattern, dir_length);
  const char* file_pattern = pattern + dir_length;

  bool small_letters = false;
  for (const char* c = pattern; *c; ++c) small_letters |= ascii::is_lower(*c);

  // The listing is taken once, so a packet renamed by the per-packet step
  // (in/a.pkt to in/a.bad under in/*.*) is never handed over again.
  for (const std::string& file : platform::list_regular_files(std::string(dir))) {
    if (!match(file.c_str(), file_pattern, true, nullptr, 0, nullptr)) continue;
    // A full name over 79 characters does not fit the 80-byte names of the
    // run. Such a file is skipped and left where it is; the other packets are
    // still tossed.
    if (dir_length + file.size() > kMaxScanName) continue;
    ScanName disk_name(dir);
    disk_name.append(file);
    ScanName full_name(disk_name.view());
    if (small_letters) lower_all(full_name);
    if (callback(full_name.c_str(), disk_name.c_str(), context) == 0) return 0;
  }
  return 1;
}

bool wildcard_match(const char* name, const char* pattern) {
  return match(name, pattern, false, nullptr, 0, nullptr);
}

const char* new_name(const char* name, const char* from_pattern, const char* to_pattern) {
  // Room for the wildcards of any pattern of up to 79 characters; a pattern
  // with more wildcards than that gives no new name.
  Capture captures[kMaxScanName];
  size_t count = 0;
  if (!match(name, from_pattern, false, captures, kMaxScanName, &count)) return nullptr;

  // Each "?" keeps its length and the "*" texts are disjoint parts of the
  // name, so the result never exceeds both lengths together.
  size_t size = std::strlen(name) + std::strlen(to_pattern) + 2;
  if (size > result_size) {
    bool was_pending = error_flag != 0;
    char* grown = static_cast<char*>(allocate(size));
    if (!grown) {
      // The caller reports the missing name itself (MLP008).
      if (!was_pending) discard_message();
      return nullptr;
    }
    release(result_buffer);
    result_buffer = grown;
    result_size = size;
  }

  size_t stars[kMaxScanName];  // the captures of the stars of from_pattern
  size_t from_stars = 0;
  for (size_t i = 0; i < count; ++i) {
    if (captures[i].wildcard == '*') stars[from_stars++] = i;
  }
  size_t to_stars = 0;
  for (const char* c = to_pattern; *c; ++c) to_stars += *c == '*';

  // The wildcards of to_pattern are filled by position, never by searching the
  // result, so that a "*" or "?" taken over from the name stays as it is.
  size_t next_question = 0;
  size_t star_slot = 0;
  size_t out = 0;
  for (const char* c = to_pattern; *c; ++c) {
    const Capture* fill = nullptr;
    if (*c == '?') {
      while (next_question < count && captures[next_question].wildcard != '?') ++next_question;
      if (next_question < count) fill = &captures[next_question++];
    } else if (*c == '*') {
      // Stars pair from the right: the last star of to_pattern takes the text
      // of the last star of from_pattern.
      size_t slot = star_slot++;
      if (from_stars + slot >= to_stars) fill = &captures[stars[from_stars + slot - to_stars]];
    }
    if (!fill) {
      result_buffer[out++] = *c;
      continue;
    }
    std::memcpy(result_buffer + out, name + fill->start, fill->length);
    out += fill->length;
  }
  result_buffer[out] = '\0';
  return result_buffer;
}

bool rename_by_pattern(const char* full_name, const char* disk_name, const char* from_pattern,
                       const char* to_pattern) {
  const char* target = new_name(full_name, from_pattern, to_pattern);
  if (!target) {
    post_message(code::MLP008, full_name, from_pattern, to_pattern);
    return false;
  }
  return rename_file(disk_name, target);
}

}  // namespace ulvane
