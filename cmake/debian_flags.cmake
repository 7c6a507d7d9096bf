# Debian's hardening flags (dpkg-buildflags, with every hardening feature):
# fortified C library calls, stack protector, read-only relocations bound at
# start. Every build where Debian's tools are there takes them, so the
# programs the tests run are the ones the package ships. The build type keeps
# choosing the optimization and debug information; a Debug or sanitized build
# takes none (fortification needs optimization, and the sanitizers do the
# checking there).
option(ULVANE_DEBIAN_FLAGS "Build with the hardening flags of dpkg-buildflags where it exists" ON)
find_program(ULVANE_DPKG_BUILDFLAGS dpkg-buildflags)

function(ulvane_dpkg_buildflags out name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
            "DEB_CFLAGS_MAINT_STRIP=-O2 -g" "DEB_CXXFLAGS_MAINT_STRIP=-O2 -g"
            ${ULVANE_DPKG_BUILDFLAGS} --get ${name}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${name} failed; -DULVANE_DEBIAN_FLAGS=OFF builds without")
  endif()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

if(ULVANE_DEBIAN_FLAGS AND ULVANE_DPKG_BUILDFLAGS AND NOT ULVANE_SANITIZE AND NOT ULVANE_FUZZ
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  ulvane_dpkg_buildflags(ULVANE_DEB_CPPFLAGS CPPFLAGS)
  ulvane_dpkg_buildflags(ULVANE_DEB_CFLAGS CFLAGS)
  ulvane_dpkg_buildflags(ULVANE_DEB_CXXFLAGS CXXFLAGS)
  ulvane_dpkg_buildflags(ULVANE_DEB_LDFLAGS LDFLAGS)
  string(APPEND CMAKE_C_FLAGS " ${ULVANE_DEB_CPPFLAGS} ${ULVANE_DEB_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${ULVANE_DEB_CPPFLAGS} ${ULVANE_DEB_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${ULVANE_DEB_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${ULVANE_DEB_LDFLAGS}")
endif()
