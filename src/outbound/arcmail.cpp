/*
 * Builds and recognises bundle names from address differences, a weekday and a sequence character.
 * first_free_name joins base_name and day_letters, then asks the caller's predicate about each
 * candidate; is_arcmail_name and weekday_of go the other way, from a name to its parts.
 */
#include "outbound/arcmail.h"

#include <cstdint>
#include <cstdio>

namespace ulvane::arcmail {

namespace {

// Indexed by weekday when building and searched when parsing, so the order must stay Sunday first.
constexpr const char* kDays[7] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex(char c) {
  c = lower(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_sequence(char c) {
  c = lower(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

// Differences wrap in 16 bits whatever the width of the platform integer.
uint16_t difference(int64_t ours, int64_t theirs) {
  // For example, 10 - 13 = -3 becomes 0xfffd.
  return static_cast<uint16_t>(static_cast<uint64_t>(ours - theirs));
}

}  // namespace

std::string base_name(const FidoAddress& own, const FidoAddress& link) {
  uint16_t net = difference(own.net, link.net);
  uint16_t node = difference(own.node, link.node);
  if (own.point != 0 || link.point != 0) {
    // The sum is cast back because it is computed as int and must wrap again.
    node = static_cast<uint16_t>(node + difference(own.point, link.point));
  }
  char text[16];
  std::snprintf(text, sizeof text, "%04x%04x", net, node);
  return text;
}

std::string_view day_letters(int weekday) {
  if (weekday < 0 || weekday > 6) return std::string_view();
  return kDays[weekday];
}

std::string first_free_name(const FidoAddress& own, const FidoAddress& link, int weekday,
                            const std::function<bool(const std::string&)>& taken) {
  std::string_view day = day_letters(weekday);
  if (day.empty()) return std::string();
  std::string name = base_name(own, link) + "." + std::string(day) + "0";
  for (int i = 0; i < kNamesPerDay; ++i) {
    // Overwrites the placeholder "0": i = 10 gives 'a', i = 35 gives 'z'.
    name.back() = static_cast<char>(i < 10 ? '0' + i : 'a' + (i - 10));
    // Nothing is reserved here, so the caller must keep others from taking the name before it is
    // used.
    if (!taken(name)) return name;
  }
  return std::string();
}

bool is_arcmail_name(std::string_view name) {
  // Checked first, so that the indexes up to 11 below are in range.
  if (name.size() != kNameSize || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!is_hex(name[i])) return false;
  }
  return weekday_of(name) >= 0 && is_sequence(name[11]);
}

int weekday_of(std::string_view name) {
  if (name.size() != kNameSize) return -1;
  char a = lower(name[9]);
  char b = lower(name[10]);
  for (int day = 0; day < 7; ++day) {
    if (kDays[day][0] == a && kDays[day][1] == b) return day;
  }
  return -1;
}

}  // namespace ulvane::arcmail
