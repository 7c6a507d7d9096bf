# The Debian package: cpack -G DEB in a build directory (see the README).
# It installs the programs (ulvane-os2 as a link to ulvane, the same program),
# the manual pages compressed, one link per other program ulvane(1)
# describes, the copyright, the changelog, the examples and /etc/logrotate.d/ulvane.

set(ULVANE_PACKAGE_DOCS ${PROJECT_BINARY_DIR}/package)

# A field of the source tree's last commit (git log --format), "" without git.
find_package(Git QUIET)
function(ulvane_last_commit out format)
  set(value "")
  if(Git_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 "--format=${format}"
                    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The Maintainer field: -DULVANE_PACKAGE_MAINTAINER, else DEBFULLNAME and
# DEBEMAIL as Debian's tools read them, else the author of the source tree's
# last commit.
set(ULVANE_PACKAGE_MAINTAINER "" CACHE STRING "Maintainer field of the Debian package (\"Name <address>\")")
# A tree configured before kept the old default, an address on localhost.
if(ULVANE_PACKAGE_MAINTAINER STREQUAL "Ulvane developers <ulvane@localhost>")
  set_property(CACHE ULVANE_PACKAGE_MAINTAINER PROPERTY VALUE "")
endif()
set(ULVANE_MAINTAINER "${ULVANE_PACKAGE_MAINTAINER}")
if(NOT ULVANE_MAINTAINER AND DEFINED ENV{DEBEMAIL})
  if("$ENV{DEBEMAIL}" MATCHES "<")
    set(ULVANE_MAINTAINER "$ENV{DEBEMAIL}")
  elseif(DEFINED ENV{DEBFULLNAME})
    set(ULVANE_MAINTAINER "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  endif()
endif()
if(NOT ULVANE_MAINTAINER)
  ulvane_last_commit(ULVANE_MAINTAINER "%an <%ae>")
endif()
if(NOT ULVANE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(STATUS "No maintainer for the Debian package: set -DULVANE_PACKAGE_MAINTAINER=\"Name <address>\" to make one")
endif()

# The changelog's one entry, dated by the last commit (by the clock without
# one), so that the same tree makes the same package.
ulvane_last_commit(ULVANE_CHANGELOG_DATE "%aD")
if(NOT ULVANE_CHANGELOG_DATE)
  string(TIMESTAMP ULVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(doc/changelog.in ${ULVANE_PACKAGE_DOCS}/changelog @ONLY)

# Manual pages and the changelog gzipped as Debian wants them: best
# compression, no name and no time in the header.
find_program(ULVANE_GZIP gzip REQUIRED)
set(ULVANE_GZIPPED)
foreach(source doc/ulvane.1 doc/ulvane-msgdump.1 ${ULVANE_PACKAGE_DOCS}/changelog)
  get_filename_component(name ${source} NAME)
  get_filename_component(source ${source} ABSOLUTE)
  add_custom_command(OUTPUT ${ULVANE_PACKAGE_DOCS}/${name}.gz
                     COMMAND ${ULVANE_GZIP} -9n -c ${source} > ${ULVANE_PACKAGE_DOCS}/${name}.gz
                     DEPENDS ${source} VERBATIM)
  list(APPEND ULVANE_GZIPPED ${ULVANE_PACKAGE_DOCS}/${name}.gz)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${ULVANE_GZIPPED})

# Links in the build tree, installed as links.
file(CREATE_LINK ulvane ${ULVANE_PACKAGE_DOCS}/ulvane-os2 SYMBOLIC)
install(FILES ${ULVANE_PACKAGE_DOCS}/ulvane-os2 DESTINATION bin)
install(FILES ${ULVANE_PACKAGE_DOCS}/ulvane.1.gz ${ULVANE_PACKAGE_DOCS}/ulvane-msgdump.1.gz
        DESTINATION share/man/man1)
foreach(alias ulvane-dos ulvane-os2 ulvane-retoss)
  file(CREATE_LINK ulvane.1.gz ${ULVANE_PACKAGE_DOCS}/${alias}.1.gz SYMBOLIC)
  install(FILES ${ULVANE_PACKAGE_DOCS}/${alias}.1.gz DESTINATION share/man/man1)
endforeach()
install(FILES doc/copyright ${ULVANE_PACKAGE_DOCS}/changelog.gz DESTINATION share/doc/ulvane)
install(FILES examples/ULVANE.CFG DESTINATION share/doc/ulvane/examples)
install(PROGRAMS examples/make_packets.py examples/show_packets.py DESTINATION share/doc/ulvane/examples)
install(DIRECTORY examples/binkd DESTINATION share/doc/ulvane/examples)
# Ulvane's log beside binkd's, rotated as binkd's own.
install(FILES examples/binkd/logrotate DESTINATION /etc/logrotate.d RENAME ulvane)
install(FILES README.md DESTINATION share/doc/ulvane)

set(CPACK_PACKAGE_NAME ulvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FidoNet mail tosser for Squish and *.MSG message bases")
set(CPACK_PACKAGE_DESCRIPTION
    "Ulvane reads inbound FTS-0001 packets and ARCmail bundles, stores their\nmessages in Squish bases and *.MSG directories, forwards echomail with\nSEEN-BY and PATH lines, routes netmail and writes outbound packets, flat\nor into a Binkley-style outbound for binkd.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ULVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS binkd)
# The library dependencies (libstdc++) as dpkg-shlibdeps finds them, and
# libarchive, which the programs load when the first bundle comes, so that
# dpkg-shlibdeps cannot see it: the package that holds the soname the build
# found.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(ULVANE_LIBARCHIVE_PACKAGE libarchive13)
get_filename_component(ULVANE_LIBARCHIVE_DIR ${LibArchive_LIBRARIES} DIRECTORY)
find_program(ULVANE_DPKG_QUERY dpkg-query)
if(ULVANE_DPKG_QUERY)
  execute_process(COMMAND ${ULVANE_DPKG_QUERY} -S ${ULVANE_LIBARCHIVE_DIR}/${ULVANE_LIBARCHIVE_SONAME}
                  OUTPUT_VARIABLE ULVANE_LIBARCHIVE_OWNER ERROR_QUIET)
  if(ULVANE_LIBARCHIVE_OWNER MATCHES "^([^:, ]+)")
    set(ULVANE_LIBARCHIVE_PACKAGE ${CMAKE_MATCH_1})
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${ULVANE_LIBARCHIVE_PACKAGE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# What the sysop may edit under /etc is a conffile: an upgrade asks before it
# replaces a changed one, and a purge removes it.
file(WRITE ${ULVANE_PACKAGE_DOCS}/conffiles "/etc/logrotate.d/ulvane\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ULVANE_PACKAGE_DOCS}/conffiles)
set(CPACK_GENERATOR DEB)
include(CPack)
