/*
 * Turns the command line into an Options value by looking each argument up in a table that names
 * the field to set. parse_options stores values and stops at the first bad one;
 * check_buffer_options then judges the sizes. Failures are posted, not returned, so the caller
 * tests error_flag after each of the two calls.
 */
#include "run/options.h"

#include <cstring>

#include "support/messages.h"
#include "support/decimal.h"

namespace ulvane {

// The defaults and the 79-character limit repeat the initialisers and FixedText<80> in Options;
// change them together.
const char kUsageText[] =
    "usage: ulvane [-d] [-p<pattern>] [-r<pattern>] [-i<bytes>] [-b<bytes>] [-c<file>]\n"
    "Options begin with - or /, and a value follows its letter without a space.\n"
    "  -d           debug listing: print each packet and message as it is read and forwarded\n"
    "  -p<pattern>  inbound packets to toss: a file name with wildcards * and ? and an\n"
    "               optional directory (default ULVANE.PKT)\n"
    "  -r<pattern>  rename a packet that failed by this pattern and go on, for example\n"
    "               -pin/*.pkt -rin/*.bad; without -r a failed packet stops the run\n"
    "  -i<bytes>    input buffer of each packet file (default 0: standard buffering)\n"
    "  -b<bytes>    main buffer through which packets and message texts are read;\n"
    "               more than 100 (default 20000)\n"
    "  -c<file>     configuration file (default ULVANE.CFG)\n"
    "Text values may hold at most 79 characters.\n";

namespace {

enum class OptionKind { flag, text, number };

// Only the member pointer that fits kind is set; the other two are null and must not be applied to
// an Options.
struct OptionRow {
  const char* name;
  OptionKind kind;
  int32_t Options::*flag;
  FixedText<80> Options::*text;
  platform_int Options::*number;
};

const OptionRow kOptionTable[] = {
    {"d", OptionKind::flag, &Options::debug, nullptr, nullptr},
    {"p", OptionKind::text, nullptr, &Options::packet_pattern, nullptr},
    {"i", OptionKind::number, nullptr, nullptr, &Options::input_buffer_size},
    {"b", OptionKind::number, nullptr, nullptr, &Options::main_buffer_size},
    {"c", OptionKind::text, nullptr, &Options::config_name, nullptr},
    {"r", OptionKind::text, nullptr, &Options::rename_pattern, nullptr},
    {nullptr, OptionKind::flag, nullptr, nullptr, nullptr},
};

}  // namespace

void parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') return;
    // The null name in the last row ends the search. An argument that matches no row is skipped
    // without a message.
    for (const OptionRow* row = kOptionTable; row->name; ++row) {
      size_t name_length = std::strlen(row->name);
      // This is a prefix test, so -dxyz also sets debug, and a longer name would have to stand
      // before a shorter one that begins it.
      if (std::strncmp(arg + 1, row->name, name_length) != 0) continue;
      const char* value = arg + 1 + name_length;
      if (row->kind == OptionKind::flag) {
        options.*(row->flag) = 1;
      } else if (row->kind == OptionKind::text) {
        if (!(options.*(row->text)).assign(value)) {
          post_message(code::ULV004, arg);
          return;
        }
      } else {
        int64_t number = 0;
        bool in_range = read_long(value, number);
        options.*(row->number) = to_platform_int(number);
        if (!in_range) return;
      }
      break;
    }
  }
}

// The stream window is the buffer less 100 bytes: -b100 would leave none, -b101 leaves one. The
// driver later casts both sizes to size_t, where a negative number would become huge. If both are
// wrong, only -b is reported.
void check_buffer_options(const Options& options) {
  if (options.main_buffer_size <= 100) {
    post_message(code::ULV005, static_cast<long>(options.main_buffer_size));
  } else if (options.input_buffer_size < 0) {
    post_message(code::ULV006, static_cast<long>(options.input_buffer_size));
  }
}

}  // namespace ulvane
