/*
 * Walks an area by message number and prints each message as a block of labelled lines, using only
 * the kit's own calls. The area is opened once, and each message is opened, read and closed before
 * the next one. The first read brings header, control information and the start of the text
 * together; longer texts are fetched in further reads. A message that fails is reported in the
 * listing and turns the result to 1, but the walk goes on.
 */
#include "msgbase/dump.h"

#include <string>

#include "msgbase/kit.h"

namespace ulvane::msgapi {
namespace {

// Indexed by bit number: an attr of 0x101 has bits 0 and 8 set and prints Private and Local.
constexpr const char* kAttributeNames[17] = {
    "Private", "Crash",         "Received",    "Sent",
    "FileAttached", "InTransit", "Orphan",     "KillSent",
    "Local",   "HoldForPickup", "Bit10",       "FileRequest",
    "ReturnReceiptRequest", "IsReturnReceipt", "AuditRequest", "FileUpdateReq",
    "Scanned"};

// A line feed right after a carriage return is swallowed with it, while a lone one shows as ^J (10
// + 64 is 'J'). Bytes from 128 up pass through unchanged.
void print_visible(std::FILE* out, const char* bytes, size_t length, const char* line_break) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      std::fputs(line_break, out);
      if (i + 1 < length && bytes[i + 1] == '\n') ++i;
    } else if (c < 32 || c == 127) {
      std::fprintf(out, "^%c", c == 127 ? '?' : c + 64);
    } else {
      std::fputc(c, out);
    }
  }
}

// The stamp counts years from 1980, so a stored 44 prints as 2024.
void print_stamp(std::FILE* out, const char* label, MsgStamp s) {
  std::fprintf(out, "  %-10s %04u-%02u-%02u %02u:%02u:%02u\n", label, 1980 + s.year(), s.month(), s.day(),
               s.hours(), s.minutes(), s.seconds());
}

// Prints one message; false when the kit could not read it.
bool dump_message(MessageHandle* m, uint32_t number, std::FILE* out) {
  MsgHeader h;
  // Static, so these 80 KB stay off the stack; the contents last only until the next call.
  static char control[65536];
  static char text[16384];
  int32_t n = read_message(m, &h, 0, sizeof text, text, sizeof control - 1, control);
  if (n < 0) return false;
  control[sizeof control - 1] = '\0';

  std::fprintf(out, "Message %u\n", number);
  std::fprintf(out, "  %-10s 0x%08X", "Attr:", h.attr);
  for (unsigned bit = 0; bit < 17; ++bit) {
    if (h.attr & (1u << bit)) std::fprintf(out, " %s", kAttributeNames[bit]);
  }
  std::fputc('\n', out);
  for (const auto& [label, value] : {std::pair{"From:", h.from.c_str()}, {"To:", h.to.c_str()},
                                     {"Subject:", h.subject.c_str()}, {"FTS date:", h.fts_date.c_str()}}) {
    std::fprintf(out, "  %-10s ", label);
    print_visible(out, value, std::string(value).size(), " ");
    std::fputc('\n', out);
  }
  for (const auto& [label, a] : {std::pair{"Orig:", &h.orig}, {"Dest:", &h.dest}}) {
    std::fprintf(out, "  %-10s %u:%u/%u.%u\n", label, a->zone, a->net, a->node, a->point);
  }
  print_stamp(out, "Written:", h.date_written);
  print_stamp(out, "Arrived:", h.date_arrived);
  if (h.reply_to || h.replies[0]) std::fprintf(out, "  %-10s %u, first reply %u\n", "Reply to:", h.reply_to, h.replies[0]);
  std::fprintf(out, "  %-10s ", "Control:");
  print_visible(out, control, std::string(control).size(), " ");
  std::fprintf(out, "\n  Text:\n    ");

  // The text up to its first NUL, read in stretches.
  uint32_t offset = 0;
  // A full buffer without a NUL means more may follow. A text of 20000 bytes takes two reads,
  // 16384 and then 3616, and the short one ends the loop.
  for (;;) {
    size_t used = std::string(text, static_cast<size_t>(n)).find('\0');
    bool ends = used != std::string::npos;
    print_visible(out, text, ends ? used : static_cast<size_t>(n), "\n    ");
    offset += static_cast<uint32_t>(n);
    if (ends || n < static_cast<int32_t>(sizeof text)) break;
    n = read_message(m, nullptr, offset, sizeof text, text, 0, nullptr);
    if (n < 0) return false;
  }
  std::fputs("\n\n", out);
  return true;
}

}  // namespace

int dump_area(const char* path, bool squish, std::FILE* out) {
  uint16_t type = squish ? kTypeSquish : static_cast<uint16_t>(kTypeMsg | kTypeEchomail);
  AreaHandle* area = open_area(path, kAreaOpen, type);
  if (!area) {
    std::fprintf(out, "ulvane-msgdump: cannot open %s %s, msgapierr is %u\n",
                 squish ? "Squish base" : "*.MSG directory", path, msgapierr);
    return 1;
  }
  int status = 0;
  uint32_t count = message_count(area);
  uint32_t last = highest_message(area);
  uint32_t high_water = get_high_water(area);
  std::fprintf(out, "Area %s (%s): %u messages, high-water mark %u\n\n", path, squish ? "Squish" : "*.MSG", count,
               high_water);
  // Runs to the highest number, not the count: files 1, 2 and 5 give a count of 3 but a last of 5.
  for (uint32_t number = 1; number <= last; ++number) {
    MessageHandle* m = open_message(area, kMessageRead, number);
    if (!m) {
      if (msgapierr == kErrorMissing && !squish) continue;  // a gap between message files
      std::fprintf(out, "Message %u: cannot open, msgapierr is %u\n\n", number, msgapierr);
      status = 1;
      continue;
    }
    if (!dump_message(m, number, out)) {
      std::fprintf(out, "Message %u: cannot read, msgapierr is %u\n\n", number, msgapierr);
      status = 1;
    }
    // Reached after a failed read too, once msgapierr has been printed, since closing may set it
    // again.
    close_message(m);
  }
  close_area(area);
  return status;
}

}  // namespace ulvane::msgapi
