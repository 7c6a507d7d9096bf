#include <dlfcn.h>

#include "support/platform.h"

namespace ulvane::platform {

// Local binding: the library's symbols stay out of the lookups of everything
// loaded later.
void* load_library(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace ulvane::platform
