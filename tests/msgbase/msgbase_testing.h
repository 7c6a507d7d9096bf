// Helpers for the message-base tests: expected file bytes built field by field
// from the layout tables (never by the kit's own encoders), and a fixture that
// opens the kit with default zone 2 and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/kit.h"
#include "support/platform.h"
#include "testing/testing.h"

namespace ulvane::msgapi::testing {

using ulvane::testing::read_file;
using ulvane::testing::TempDir;
using ulvane::testing::write_file;
using ulvane::testing::exists;
using ulvane::testing::list_dir;
using ulvane::testing::make_dirs;

// 1995-01-01 12:34:56 UTC.
inline constexpr std::time_t kFixedTime = 788963696;

// Builds expected file contents in s, low byte first. The methods append and return the object
// itself, so a record can be written as one chain in file order.
struct Bytes {
  std::string s;
  // Takes a 32-bit value but stores only its low 16 bits, so u32 can pass either half.
  Bytes& u16(uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
    return *this;
  }
  Bytes& u32(uint32_t v) {
    // Low half first: 0x01020304 becomes the bytes 04 03 02 01.
    u16(v & 0xFFFF);
    return u16(v >> 16);
  }
  // A text field of width bytes, NUL-padded.
  Bytes& text(std::string_view t, size_t width) {
    // A longer text is cut to width, and one that fills the field completely gets no NUL.
    std::string field(t.substr(0, width));
    field.resize(width, '\0');
    s += field;
    return *this;
  }
  Bytes& raw(std::string_view t) {
    s.append(t);
    return *this;
  }
  Bytes& zeros(size_t n) {
    s.append(n, '\0');
    return *this;
  }
};

// at() throws std::out_of_range when the string is too short, and the cast through unsigned char
// keeps a byte such as 0xAF from being sign-extended.
inline uint32_t get32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s.at(at + i))); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}
inline uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s.at(at)) |
                               (static_cast<unsigned char>(s.at(at + 1)) << 8));
}
// Overwrites four bytes in place, lowest first, and never lengthens the string; a position outside
// it throws.
inline void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void put16(std::string& s, size_t at, uint32_t v) {
  s.at(at) = static_cast<char>(v & 0xFF);
  s.at(at + 1) = static_cast<char>((v >> 8) & 0xFF);
}

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_fixed_time(kFixedTime);
    MsgApiSetup setup{0, 2, 0};
    ASSERT_EQ(open_kit(setup), 0);
    // The setup went in as 0, 2 and 0, so a 1 here must have been written by open_kit.
    ASSERT_EQ(setup.kit_word, 1);
  }
  void TearDown() override {
    close_kit();
    platform::set_fixed_time(0);
    // Set after each test, so that a test which switched it off does not affect the next one in
    // the same process.
    platform::set_unnamed_files(true);
  }

  // Adds one message in one write; returns its number's handle result.
  static uint16_t add(AreaHandle* area, const MsgHeader& header, std::string_view text,
                      std::string_view control = {}) {
    MessageHandle* m = open_message(area, kMessageCreate, 0);
    // 99 stands in when no error code was set, so a failed open is not mistaken for success.
    if (!m) return msgapierr ? msgapierr : 99;
    // The NUL counts: 17 characters give 18. No control information means length 0 and a null
    // pointer, not a lone NUL.
    uint32_t control_length = control.empty() ? 0 : static_cast<uint32_t>(control.size() + 1);
    std::string control_copy(control);
    uint16_t result = write_message(m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                                    static_cast<uint32_t>(text.size()), control_length,
                                    control.empty() ? nullptr : control_copy.c_str());
    // Closing may change msgapierr, so the error of the write is put back for the caller to check.
    uint16_t saved = msgapierr;
    close_message(m);
    msgapierr = saved;
    return result;
  }

  struct Read {
    MsgHeader header;
    std::string control;
    std::string text;
    // Stays -1 when the message cannot be opened, which tells that apart from an empty text with
    // result 0.
    int32_t result = -1;
  };
  static Read read(AreaHandle* area, uint32_t number) {
    Read r;
    MessageHandle* m = open_message(area, kMessageRead, number);
    if (!m) return r;
    char control[4096];
    // Text beyond 65536 bytes is cut off here, so longer messages cannot be compared in full
    // through this helper.
    char text[65536];
    r.result = read_message(m, &r.header, 0, sizeof text, text, sizeof control, control);
    if (r.result >= 0) {
      r.text.assign(text, static_cast<size_t>(r.result));
      r.control.assign(control, strnlen(control, sizeof control));
    }
    uint16_t saved = msgapierr;
    close_message(m);
    msgapierr = saved;
    return r;
  }

  static MsgHeader header(std::string_view from, std::string_view to, std::string_view subject) {
    MsgHeader h;
    h.from.assign(from);
    h.to.assign(to);
    h.subject.assign(subject);
    h.orig = MsgAddress{2, 250, 1, 0};
    h.dest = MsgAddress{2, 250, 2, 0};
    h.date_written = pack_stamp(15, 1, 1, 12, 34, 56);
    // Differs from date_written, so swapped stamps show up; the even seconds lose nothing when
    // halved.
    h.date_arrived = pack_stamp(44, 3, 5, 6, 7, 8);
    h.fts_date.assign("01 Jan 95  12:34:56");
    return h;
  }

  TempDir dir_;
};

// The 238 bytes of a stored MsgHeader, from the layout table.
inline std::string stored_header(const MsgHeader& h) {
  Bytes b;
  b.u32(h.attr).text(h.from.view(), 36).text(h.to.view(), 36).text(h.subject.view(), 72);
  for (const MsgAddress* a : {&h.orig, &h.dest}) b.u16(a->zone).u16(a->net).u16(a->node).u16(a->point);
  b.u16(h.date_written.date).u16(h.date_written.time).u16(h.date_arrived.date).u16(h.date_arrived.time);
  b.u16(static_cast<uint16_t>(h.utc_offset)).u32(h.reply_to);
  for (uint32_t r : h.replies) b.u32(r);
  b.text(h.fts_date.view(), 20);
  return b.s;
}

}  // namespace ulvane::msgapi::testing
