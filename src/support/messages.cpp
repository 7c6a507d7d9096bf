/*
 * Keeps one pending message in a single global slot: post_message formats into it and sets
 * error_flag, and flush_message prints it to standard output and clears the flag. While the flag
 * is set further posts are dropped, so the first failure of a chain is the one reported. The slot
 * has no lock, so use it from one thread.
 */
#include "support/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/fixed_text.h"

namespace ulvane {

int32_t error_flag = 0;

namespace {
// The unexpanded format, kept so that pending_message_is can tell which message was posted.
FixedText<kSlotSize> pending_format;
char pending_text[kSlotSize] = "";
}  // namespace

void post_message(const char* format, ...) {
  if (error_flag) return;
  pending_format.assign(format);
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(pending_text, sizeof pending_text, format, args);
  va_end(args);
  // A line cut by the slot still ends in a line feed, so that output stays
  // one line per message.
  if (n >= static_cast<int>(sizeof pending_text)) pending_text[sizeof pending_text - 2] = '\n';
  // After a formatting failure the text is unreliable, so it is emptied; the flag is still set and
  // callers see an error.
  if (n < 0) pending_text[0] = '\0';
  error_flag = 1;
}

// Call this right after the failing operation, before anything else can change errno; format must
// take a string, an int and a string.
void post_errno(const char* format, const char* name) {
  int e = errno;
  post_message(format, name, e, std::strerror(e));
}

void flush_message() {
  if (!error_flag) return;
  std::fputs(pending_text, stdout);
  error_flag = 0;
}

// Only the flag is cleared: text and format stay readable until the next post.
void discard_message() { error_flag = 0; }

bool pending_message_is(const char* format) { return pending_format.view() == format; }

const char* pending_message_text() { return pending_text; }

// ROW(DTS001) becomes {"DTS001", code::DTS001}; the two MLP017 rows are written out because they
// share one name.
#define ROW(name) {#name, code::name}
const MessageTableRow kMessageTable[] = {
    ROW(ULV000), ROW(ULV002), ROW(ULV003), ROW(ULV004), ROW(ULV005), ROW(ULV006), ROW(ULV007), ROW(ULV008), ROW(ULV009),
    ROW(ULV010), ROW(ULV011), ROW(ULV012), ROW(ULV013), ROW(ULV014), ROW(ULV015), ROW(ULV016), ROW(ULV017),
    ROW(ULV018), ROW(ULV019), ROW(ULV020), ROW(ULV021), ROW(ULV023),
    ROW(BSO001), ROW(BSO002), ROW(BSO003), ROW(BSO004), ROW(BSO005), ROW(BSO006), ROW(BSO007), ROW(BSO008),
    ROW(BSO009), ROW(BSO010), ROW(BSO011), ROW(BSO012), ROW(BSO013), ROW(BSO014), ROW(BSO015),
    ROW(DTS001), ROW(EFL001), ROW(EFL002), ROW(EFL004), ROW(EFL005), ROW(EFL006),
    ROW(EFL007), ROW(EFL010), ROW(EFL011), ROW(EFL012), ROW(SDI001), ROW(SDI002), ROW(ESL001),
    ROW(MLP003), ROW(MLP007), ROW(MLP008), ROW(MLP009), ROW(MLP016),
    {"MLP017", code::MLP017_SEENBY}, {"MLP017", code::MLP017_PATH},
    ROW(MLP018), ROW(MLP019), ROW(MLP021), ROW(MLP022), ROW(MLP023), ROW(MLP024), ROW(MLP025), ROW(MLP026), ROW(MLP027),
    ROW(MLP028), ROW(MLP029), ROW(MLP030), ROW(MPR001), ROW(MPR002), ROW(MPR003), ROW(MPR004), ROW(MPR005), ROW(PKT001),
    // Packet passwords and bundles.
    ROW(PKT002), ROW(PKT003), ROW(PKT004),
    ROW(BUN001), ROW(BUN002), ROW(BUN003), ROW(BUN004), ROW(BUN005), ROW(BUN006), ROW(BUN007),
    ROW(BUN008), ROW(BUN009), ROW(BUN010), ROW(BUN011), ROW(BUN012),
    ROW(REP001),
    ROW(RTS001), ROW(RTS002), ROW(RTS003), ROW(RTS004), ROW(RTS005), ROW(RTS006), ROW(RTS007), ROW(RTS008),
    ROW(RTS009), ROW(RTS010), ROW(RTS011),
};
#undef ROW
const size_t kMessageTableSize = sizeof kMessageTable / sizeof kMessageTable[0];

}  // namespace ulvane
