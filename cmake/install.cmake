# What a maker installs: the tool, its manual page, and a Start.app to lay
# out, in the places a Debian package puts them.
#
#   cmake --install build --prefix DIR     DIR/bin/cvn-drive
#                                          DIR/share/man/man1/cvn-drive.1
#                                          DIR/lib/cvn-drive/Start.app
#   cd build && cpack -G DEB               cvn-drive_<version>_<arch>.deb, the same
#                                          tree below /usr
#
# cvn-drive finds the Start.app beside its prefix (bin/../lib/cvn-drive), so
# `assemble` works without a source tree or a build folder.

install(TARGETS cvn-drive RUNTIME DESTINATION bin COMPONENT tool)
install(DIRECTORY ${CVN_BUNDLE_DIR} DESTINATION lib/cvn-drive USE_SOURCE_PERMISSIONS
        COMPONENT tool)

# The manual page, made from `cvn-drive --help` and the two commands' own
# help by help2man.
find_program(CVN_HELP2MAN help2man)
if(CVN_HELP2MAN)
  set(CVN_MAN_PAGE ${CMAKE_BINARY_DIR}/cvn-drive.1)
  add_custom_command(
    OUTPUT ${CVN_MAN_PAGE}
    # In a sanitizer build the tool runs instrumented: its help is the same,
    # and a leak report at exit must not stop the build.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${CMAKE_COMMAND}
            -DHELP2MAN=${CVN_HELP2MAN} -DTOOL=$<TARGET_FILE:cvn-drive> -DOUT=${CVN_MAN_PAGE}
            -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS cvn-drive ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Writing the manual page cvn-drive.1"
    VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${CVN_MAN_PAGE})
  install(FILES ${CVN_MAN_PAGE} DESTINATION share/man/man1 COMPONENT tool)
else()
  message(WARNING "help2man not found: no manual page (./run setup installs it)")
endif()

# The Debian package for makers.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cvn-drive)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Start launcher's makers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lay out and check the drives the Start launcher travels on")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "cvn-drive lays out a drive from a maker's folder (the launcher Start.app, its settings, "
       "the application, the agent, pictures and strings) and checks any drive the way the "
       "launcher reads it. The package carries a Start.app to lay out, in /usr/lib/cvn-drive.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Start launcher makers <makers@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C++ runtime is linked in and libplist is carried in Start.app: glibc
# (portable_runtime.cc keeps the floor at 2.35) and OpenSSL 3's libcrypto
# (the manifest's hashes) are what it takes from the system. Debian 13 and
# Ubuntu 24.04 name the library's package libssl3t64, which provides libssl3.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.35), libssl3 (>= 3.0.0) | libssl3t64")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENTS_ALL tool)
# cvn-drive is stripped; Start.app goes in as built, the same bundle the
# build folder and the drive layout hold.
set(CPACK_STRIP_FILES ON)
include(CPack)
