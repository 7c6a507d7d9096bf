// Message dates: the strict reader for the two FTS-0001 date forms, the lenient
// reader tried after it, and the Via line stamped with the local time.
//
// Both readers see only two-digit years and choose the century against the
// current year; the overloads without a year take it from the local clock.
// After a failed read the fields of the MessageDate are undefined.
#pragma once

#include <cstddef>
#include <ctime>

#include "support/fido_address.h"
#include "support/fixed_text.h"

namespace ulvane {


// The months' names as the dates write them, January first.
inline constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct MessageDate {
  int year = 0;  // full year
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads "Mon  2 Jan 95 12:34" or "01 Jan 95  12:34:56" by character position.
// A bad date posts DTS001 with the whole text and gives false.
bool parse_fido_date(const char* text, MessageDate& date, int current_year);
bool parse_fido_date(const char* text, MessageDate& date);

// Reads the same dates with any spacing, case and separators and with
// spelled-out or abbreviated month names. Posts nothing.
bool parse_loose_date(const char* text, MessageDate& date, int current_year);
bool parse_loose_date(const char* text, MessageDate& date);

// 0x01, the Via text with the address and the local time of when, and a
// carriage return (no line feed).
using ViaLine = FixedText<128>;
ViaLine format_via_line(const FidoAddress& main_address, std::time_t when);


}  // namespace ulvane
