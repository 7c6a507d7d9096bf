// The program's version as it appears in its lines and in the Via kludge; a
// macro, so that it joins the string literals of the coded lines.
#pragma once

#define ULVANE_VERSION "0.31"
