// ulvane-retoss [-c<file>] <inbound-directory>: writes the mail kept in the
// bad area back into the inbound directory as packets, for the next toss.
#include "run/retoss.h"

int main(int argc, char** argv) { return ulvane::run_retoss(argc, argv); }
