# The Debian package: cpack -G DEB in a build directory (see the README).
# It installs the programs, the manual page (and one alias page per other
# program it describes), the examples, and /etc/logrotate.d/ulvane.

foreach(alias ulvane-dos ulvane-os2 ulvane-retoss)
  file(WRITE ${PROJECT_BINARY_DIR}/man/${alias}.1 ".so man1/ulvane.1\n")
  install(FILES ${PROJECT_BINARY_DIR}/man/${alias}.1 DESTINATION share/man/man1)
endforeach()
install(FILES examples/ULVANE.CFG DESTINATION share/doc/ulvane/examples)
install(PROGRAMS examples/make_packets.py examples/show_packets.py DESTINATION share/doc/ulvane/examples)
install(DIRECTORY examples/binkd DESTINATION share/doc/ulvane/examples)
# Ulvane's log beside binkd's, rotated as binkd's own.
install(FILES examples/binkd/logrotate DESTINATION /etc/logrotate.d RENAME ulvane)
install(FILES README.md DESTINATION share/doc/ulvane)

set(ULVANE_PACKAGE_MAINTAINER "Ulvane developers <ulvane@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME ulvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FidoNet mail tosser for Squish and *.MSG message bases")
set(CPACK_PACKAGE_DESCRIPTION
    "Ulvane reads inbound FTS-0001 packets and ARCmail bundles, stores their\nmessages in Squish bases and *.MSG directories, forwards echomail with\nSEEN-BY and PATH lines, routes netmail and writes outbound packets, flat\nor into a Binkley-style outbound for binkd.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ULVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS binkd)
# The library dependencies (libstdc++) as dpkg-shlibdeps finds them, and
# libarchive, which the programs load when the first bundle comes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13 (>= 3.0)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)
include(CPack)
