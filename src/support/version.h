// The program's version as it appears in its lines and in the Via kludge; a
// macro, so that it joins the string literals of the coded lines. The build
// defines it from the project's version in CMakeLists.txt.
#pragma once

#ifndef ULVANE_VERSION
#error "ULVANE_VERSION is defined by the build (CMakeLists.txt)"
#endif
