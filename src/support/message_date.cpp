#include "support/message_date.h"

#include <cstdio>
#include <cstring>

#include "support/ascii.h"
#include "support/messages.h"
#include "support/platform.h"
#include "support/version.h"

namespace ulvane {

namespace {

using ascii::is_digit;
using ascii::is_lower;
using ascii::is_upper;

int local_year() { return platform::local_time(platform::now()).tm_year + 1900; }

// True when token is exactly the month's name in small letters.
bool is_small_name(const char* token, const char* name) {
  for (size_t k = 0; k < 3; ++k) {
    if (token[k] != ascii::to_lower(name[k])) return false;
  }
  return token[3] == '\0';
}

// ---------------------------------------------------------------------------
// Strict reader

// The two characters at pos, fewer where the text ends first: leading spaces,
// one sign, digits.
int number_at(const char* text, size_t length, size_t pos) {
  size_t end = pos + 2 < length ? pos + 2 : length;
  size_t i = pos;
  while (i < end && text[i] == ' ') ++i;
  bool negative = false;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int value = 0;
  while (i < end && is_digit(text[i])) value = value * 10 + (text[i++] - '0');
  return negative ? -value : value;
}

// 1 to 12 for an exact capitalised name at pos, else 0.
int month_at(const char* text, size_t length, size_t pos) {
  if (pos + 3 > length) return 0;
  for (int m = 0; m < 12; ++m) {
    if (std::memcmp(text + pos, kMonthNames[m], 3) == 0) return m + 1;
  }
  return 0;
}

bool in_range(int value, int low, int high) { return value >= low && value <= high; }

// 19yy when that lies nearer the current year than 20yy; a tie goes to 20yy.
int widen_strict(int yy, int current_year) {
  return (2000 + yy) - current_year > current_year - (1900 + yy) ? 1900 + yy : 2000 + yy;
}

bool read_fido_date(const char* text, MessageDate& date, int current_year) {
  size_t length = std::strlen(text);
  int yy;
  if (is_upper(text[0])) {
    // "Www DD Mmm YY HH:MM"
    date.day = number_at(text, length, 4);
    date.month = month_at(text, length, 7);
    yy = number_at(text, length, 11);
    date.hour = number_at(text, length, 14);
    date.minute = number_at(text, length, 17);
    date.second = 0;
  } else if (is_digit(text[0])) {
    // "DD Mmm YY  HH:MM:SS"
    date.day = number_at(text, length, 0);
    date.month = month_at(text, length, 3);
    yy = number_at(text, length, 7);
    date.hour = number_at(text, length, 11);
    date.minute = number_at(text, length, 14);
    date.second = number_at(text, length, 17);
  } else {
    return false;
  }
  if (date.month == 0 || !in_range(yy, 0, 99) || !in_range(date.day, 1, 31) ||
      !in_range(date.hour, 0, 23) || !in_range(date.minute, 0, 59) ||
      !in_range(date.second, 0, 59)) {
    return false;
  }
  date.year = widen_strict(yy, current_year);
  return true;
}

// ---------------------------------------------------------------------------
// Lenient reader

// Bounded stores. What does not fit is dropped, never overrun:
// - text beyond the first kCopyLength characters is ignored;
// - a run longer than kTokenLength characters keeps its first kTokenLength
//   characters and stays one token (the rest of the run is skipped);
// - runs after the first kMaxTokens are ignored (only six are used anyway).
constexpr size_t kCopyLength = 51;
constexpr size_t kTokenLength = 9;
constexpr size_t kMaxTokens = 10;

struct Tokens {
  char text[kMaxTokens][kTokenLength + 1];
  size_t count = 0;
};

void split_tokens(const char* text, Tokens& tokens) {
  char copy[kCopyLength + 1];
  size_t n = 0;
  for (; n < kCopyLength && text[n] != '\0'; ++n) {
    char c = text[n];
    copy[n] = ascii::to_lower(c);
  }
  copy[n] = '\0';

  size_t i = 0;
  while (copy[i] != '\0' && tokens.count < kMaxTokens) {
    bool digits = is_digit(copy[i]);
    if (!digits && !is_lower(copy[i])) {
      ++i;
      continue;
    }
    char* token = tokens.text[tokens.count++];
    size_t length = 0;
    for (; digits ? is_digit(copy[i]) : is_lower(copy[i]); ++i) {
      if (length < kTokenLength) token[length++] = copy[i];
    }
    token[length] = '\0';
  }
}

bool all_digits(const char* token) { return is_digit(token[0]); }

// Tokens are runs of at most nine digits, so the value fits; letters read 0.
int token_number(const char* token) {
  int value = 0;
  for (; is_digit(*token); ++token) value = value * 10 + (*token - '0');
  return value;
}

int clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

// An exact name, else the best score over the first (at most three)
// characters: length of the common beginning plus the equal positions. The
// earliest month wins a tie; a score below 3 matches nothing (0).
int loose_month(const char* token) {
  for (int m = 0; m < 12; ++m) {
    if (is_small_name(token, kMonthNames[m])) return m + 1;
  }
  size_t n = std::strlen(token);
  if (n > 3) n = 3;
  int best = 0;
  int best_score = 0;
  for (int m = 0; m < 12; ++m) {
    const char* name = kMonthNames[m];
    int prefix = 0;
    while (static_cast<size_t>(prefix) < n && token[prefix] == ascii::to_lower(name[prefix])) ++prefix;
    int equal = 0;
    for (size_t k = 0; k < n; ++k) equal += token[k] == ascii::to_lower(name[k]);
    if (prefix + equal > best_score) {
      best_score = prefix + equal;
      best = m + 1;
    }
  }
  return best_score >= 3 ? best : 0;
}

// 19yy when within 50 years of the current year, else 20yy.
int widen_loose(int yy, int current_year) {
  int distance = current_year - (1900 + yy);
  if (distance < 0) distance = -distance;
  return distance <= 50 ? 1900 + yy : 2000 + yy;
}

}  // namespace

bool parse_fido_date(const char* text, MessageDate& date, int current_year) {
  if (read_fido_date(text, date, current_year)) return true;
  post_message(code::DTS001, text);
  return false;
}

bool parse_fido_date(const char* text, MessageDate& date) {
  return parse_fido_date(text, date, local_year());
}

bool parse_loose_date(const char* text, MessageDate& date, int current_year) {
  Tokens tokens;
  split_tokens(text, tokens);
  if (tokens.count < 6) return false;

  // Weekday first when the first token is letters; its value is not used.
  const size_t first = is_lower(tokens.text[0][0]) ? 1 : 0;
  const char* day = tokens.text[first];
  const char* month = tokens.text[first + 1];
  const char* year = tokens.text[first + 2];

  if (!all_digits(day)) return false;
  date.day = clamp(token_number(day), 1, 31);
  date.month = loose_month(month);
  if (date.month == 0) return false;
  if (!all_digits(year)) return false;
  int yy = token_number(year);
  if (yy > 99) return false;
  date.year = widen_loose(yy, current_year);
  date.hour = clamp(token_number(tokens.text[first + 3]), 0, 23);
  date.minute = clamp(token_number(tokens.text[first + 4]), 0, 59);
  date.second = first ? 0 : clamp(token_number(tokens.text[5]), 0, 59);
  return true;
}

bool parse_loose_date(const char* text, MessageDate& date) {
  return parse_loose_date(text, date, local_year());
}

ViaLine format_via_line(const FidoAddress& main_address, std::time_t when) {
  std::tm t = platform::local_time(when);
  char stamp[80];  // room for any six int values
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  char line[ViaLine::bytes()];
  std::snprintf(line, sizeof line, "\x01" "Via Ulvane " ULVANE_VERSION ", %d:%d/%d.%d %s\r", main_address.zone,
                main_address.net, main_address.node, main_address.point, stamp);
  return ViaLine(line);
}


}  // namespace ulvane
