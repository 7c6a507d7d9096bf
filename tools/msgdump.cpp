// ulvane-msgdump PATH [-$]: lists every message of a *.MSG directory, or of
// the Squish base PATH.sqd/PATH.sqi with -$, on standard output.
#include <cstdio>
#include <cstring>

#include "msgbase/dump.h"
#include "msgbase/kit.h"

int main(int argc, char** argv) {
  const char* path = nullptr;
  bool squish = false;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-$") == 0) {
      squish = true;
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      usage = true;
    }
  }
  if (!path || usage) {
    std::printf("usage: ulvane-msgdump PATH [-$]\n"
                "  lists the *.MSG directory PATH, or with -$ the Squish base PATH.sqd/PATH.sqi\n");
    return 1;
  }
  ulvane::msgapi::MsgApiSetup setup{0, 0, 0};
  if (ulvane::msgapi::open_kit(setup) != 0) {
    std::printf("ulvane-msgdump: cannot open the message-base kit, msgapierr is %u\n", ulvane::msgapi::msgapierr);
    return 1;
  }
  int status = ulvane::msgapi::dump_area(path, squish, stdout);
  ulvane::msgapi::close_kit();
  return status;
}
