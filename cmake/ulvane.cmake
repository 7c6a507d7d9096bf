# One helper per kind of target, so that the lists stay declarative.

# The core library: every source but the entry points, with the platform integer
# fixed at BITS (32 for ulvane, 16 for ulvane-dos).
function(ulvane_core name bits)
  add_library(${name} STATIC ${ULVANE_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PUBLIC ULVANE_PLATFORM_INT_BITS=${bits})
  # Reading and writing ARCmail bundles: libarchive's declarations only, the
  # library itself is loaded when the first bundle comes (support/archive_file).
  target_include_directories(${name} PUBLIC ${LibArchive_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC ${CMAKE_DL_LIBS})
endfunction()

function(ulvane_program name core source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${core})
endfunction()
