// ulvane-msgdump PATH [-$] [-z<zone>]: lists every message of a *.MSG
// directory, or of the Squish base PATH.sqd/PATH.sqi with -$, on standard
// output. A *.MSG header has no zone; -z gives the one to show (default 0).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgbase/dump.h"
#include "msgbase/kit.h"

int main(int argc, char** argv) {
  const char* path = nullptr;
  bool squish = false;
  bool usage = false;
  long zone = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-$") == 0) {
      squish = true;
    } else if (std::strncmp(argv[i], "-z", 2) == 0) {
      char* end = nullptr;
      zone = std::strtol(argv[i] + 2, &end, 10);
      if (end == argv[i] + 2 || *end || zone < 0 || zone > 65535) usage = true;
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      usage = true;
    }
  }
  if (!path || usage) {
    std::printf("usage: ulvane-msgdump PATH [-$] [-z<zone>]\n"
                "  lists the *.MSG directory PATH, or with -$ the Squish base PATH.sqd/PATH.sqi\n"
                "  -z<zone>  the zone of *.MSG messages that name none (default 0)\n");
    return 1;
  }
  ulvane::msgapi::MsgApiSetup setup{0, static_cast<uint16_t>(zone), 0};
  if (ulvane::msgapi::open_kit(setup) != 0) {
    std::printf("ulvane-msgdump: cannot open the message-base kit, msgapierr is %u\n", ulvane::msgapi::msgapierr);
    return 1;
  }
  int status = ulvane::msgapi::dump_area(path, squish, stdout);
  ulvane::msgapi::close_kit();
  return status;
}
