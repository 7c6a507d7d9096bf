// Entry point of ulvane and ulvane-dos.
#include "run/driver.h"

int main(int argc, char** argv) { return ulvane::run_ulvane(argc, argv); }
