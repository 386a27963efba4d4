# What a maker installs: the tool, its manual page, and a Start.app to lay
# out, in the places a Debian package puts them.
#
#   cmake --install build --prefix DIR     DIR/bin/cvn-drive
#                                          DIR/share/man/man1/cvn-drive.1.gz
#                                          DIR/share/doc/cvn-drive/ (README.md,
#                                            copyright, changelog.gz)
#                                          DIR/lib/cvn-drive/Start.app
#   cd build && cpack -G DEB               cvn-drive_<version>_<arch>.deb, the same
#                                          tree below /usr
#
# cvn-drive finds the Start.app beside its prefix (bin/../lib/cvn-drive), so
# `assemble` works without a source tree or a build folder.

install(TARGETS cvn-drive RUNTIME DESTINATION bin COMPONENT tool)
install(DIRECTORY ${CVN_BUNDLE_DIR} DESTINATION lib/cvn-drive USE_SOURCE_PERMISSIONS
        COMPONENT tool)

# The manual page, written for makers (package/cvn-drive.1.in), with the
# settings rows from the launcher's key table.
add_executable(man_settings tools/man_settings.cc)
target_include_directories(man_settings PRIVATE src)
set(CVN_MAN_PAGE ${CMAKE_BINARY_DIR}/cvn-drive.1)
add_custom_command(
  OUTPUT ${CVN_MAN_PAGE}
  # In a sanitizer build the generator runs instrumented: a leak report at
  # exit must not stop the build.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${CMAKE_COMMAND}
          -DSETTINGS=$<TARGET_FILE:man_settings> -DIN=${CMAKE_SOURCE_DIR}/package/cvn-drive.1.in
          -DOUT=${CVN_MAN_PAGE} -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  DEPENDS man_settings ${CMAKE_SOURCE_DIR}/package/cvn-drive.1.in
          ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  COMMENT "Writing the manual page cvn-drive.1"
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${CVN_MAN_PAGE})

# Debian keeps manual pages and changelogs compressed (gzip -9n: no name or
# time in the header, so the same text makes the same file).
find_program(CVN_GZIP gzip REQUIRED)
function(cvn_gzip_file source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3\"" sh ${CVN_GZIP} ${source} ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()
cvn_gzip_file(${CVN_MAN_PAGE} ${CVN_MAN_PAGE}.gz)
cvn_gzip_file(${CMAKE_SOURCE_DIR}/package/changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_target(package_docs ALL DEPENDS ${CVN_MAN_PAGE}.gz ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CVN_MAN_PAGE}.gz DESTINATION share/man/man1 COMPONENT tool)
install(FILES README.md package/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION share/doc/cvn-drive COMPONENT tool)

# The changelog's newest entry is this version.
file(STRINGS ${CMAKE_SOURCE_DIR}/package/changelog CVN_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT CVN_CHANGELOG_TOP MATCHES "^cvn-drive \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "package/changelog begins with \"${CVN_CHANGELOG_TOP}\": its newest "
                      "entry must be cvn-drive (${PROJECT_VERSION})")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/package/changelog)

# The Debian package for makers.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cvn-drive)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Start launcher's makers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lay out and check the drives the Start launcher travels on")
# The long description, one line of the control file each (Debian keeps them
# under 80 columns).
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "cvn-drive is the maker's tool for the USB sticks that carry the Start\n"
       "launcher, which brings up Corvane on a user's machine.\n"
       "`cvn-drive list` shows the USB sticks plugged in, their mount points and\n"
       "whether each holds a layout that would pass the check. `cvn-drive\n"
       "assemble` lays out one stick or many at once from a maker's folder (the\n"
       "launcher Start.app, its settings, the application, the agent, pictures\n"
       "and strings), never touching what it did not make, reads every file\n"
       "back and checks the result. `cvn-drive check` reports what the launcher\n"
       "would read and decide for a drive.\n"
       "The package carries the Start.app it lays out, in /usr/lib/cvn-drive.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Start launcher makers <makers@corvane.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: what cvn-drive itself loads (glibc, libcrypto, libblkid; the
# libplist it uses is the one Start.app carries). Not dpkg-shlibdeps: it
# would also add the carried launcher's GTK, which runs on users' machines,
# never on the maker's, and it can name only Debian 12's libssl3, which
# Debian 13 renamed libssl3t64, so the package would not install there.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.35), libssl3 (>= 3.0.0) | libssl3t64, libblkid1 (>= 2.17.2)")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENTS_ALL tool)
# cvn-drive is stripped; Start.app goes in as built (its programs stripped
# already, see cmake/bundle.cmake), the same bundle the build folder and the
# drive layout hold.
set(CPACK_STRIP_FILES ON)
include(CPack)
