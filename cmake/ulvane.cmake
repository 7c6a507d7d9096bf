# One helper per kind of target, so that the lists stay declarative.

# The core library: every source but the entry points, with the platform integer
# fixed at BITS (32 for ulvane, 16 for ulvane-dos).
function(ulvane_core name bits)
  add_library(${name} STATIC ${ULVANE_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PUBLIC ULVANE_PLATFORM_INT_BITS=${bits})
  # Reading and writing ARCmail bundles.
  target_link_libraries(${name} PUBLIC LibArchive::LibArchive)
endfunction()

function(ulvane_program name core source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${core})
endfunction()
