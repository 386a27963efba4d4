# Assembles ${CMAKE_BINARY_DIR}/Start.app the way it travels on a drive:
#   Start.app/Contents/MacOS/Start
#   Start.app/Contents/Frameworks/libplist-2.0.so.N   (the build machine's, which
#                                      the launcher names as
#                                      $ORIGIN/../Frameworks/libplist-2.0.so.N;
#                                      naming libc for libm, see below)
#   Start.app/Contents/Frameworks/StartGtk.so         (the window module)
#   Start.app/Contents/Info.plist
#   Start.app/Contents/Resources/...   (copied from resources/Resources)
# The launcher and the window module go in stripped: every drive carries
# them. Their debug information stays in ${CMAKE_BINARY_DIR}/debug, by name
# and by build-id (cmake/split_debug.cmake).
set(CVN_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Start.app)
set(CVN_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug)
find_program(CVN_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
set(CVN_SPLIT_DEBUG ${CMAKE_COMMAND} -DOBJCOPY=${CMAKE_OBJCOPY} -DREADELF=${CVN_READELF}
    -DDEBUG_DIR=${CVN_DEBUG_DIR})
set(CVN_SPLIT_DEBUG_SCRIPT -P ${CMAKE_SOURCE_DIR}/cmake/split_debug.cmake)
# The whole resources/Resources folder goes into the bundle; these are the
# files it holds, so that a change to one assembles the bundle again.
set(CVN_RESOURCE_FILES
  MainWindow.ui
  Warning_128x128.png
  cvn.ini
  en.lproj/Localizable.strings
  splash.png
  splash_cn.png
  zh-Hans.lproj/Localizable.strings)
list(TRANSFORM CVN_RESOURCE_FILES PREPEND ${CMAKE_SOURCE_DIR}/resources/Resources/)

# The property-list library the launcher was linked against (CVN_PLIST_FILE,
# CVN_PLIST_SONAME: CMakeLists.txt) goes in under its SONAME.
# Where the launcher and cvn-drive answer libplist's libm calls themselves
# (portable_runtime.cc: fmin), the copy names libc in libm's place, and no
# start maps libm (tools/carry_library.cc checks that nothing else of libm's
# is used, or copies the library as it is).
set(CVN_PLIST_PROVIDED)
if(CVN_WITHOUT_LIBM)
  set(CVN_PLIST_PROVIDED fmin)
endif()

set(CVN_BUNDLE_MODULES)
if(TARGET StartGtk)
  set(CVN_BUNDLE_MODULES COMMAND ${CVN_SPLIT_DEBUG} -DIN=$<TARGET_FILE:StartGtk>
      -DOUT=${CVN_BUNDLE_DIR}/Contents/Frameworks/StartGtk.so ${CVN_SPLIT_DEBUG_SCRIPT})
endif()

# Info.plist with the project's version as CFBundleShortVersionString.
set(CVN_INFO_PLIST ${CMAKE_BINARY_DIR}/Info.plist)
file(READ ${CMAKE_SOURCE_DIR}/resources/Info.plist CVN_INFO_TEXT)
string(REGEX REPLACE "(<key>CFBundleShortVersionString</key>[ \t\r\n]*<string>)[^<]*(</string>)"
       "\\1${PROJECT_VERSION}\\2" CVN_INFO_TEXT "${CVN_INFO_TEXT}")
file(CONFIGURE OUTPUT ${CVN_INFO_PLIST} CONTENT "${CVN_INFO_TEXT}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/resources/Info.plist)

set(CVN_BUNDLE_STAMP ${CMAKE_BINARY_DIR}/Start.app.stamp)
add_custom_command(
  OUTPUT ${CVN_BUNDLE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CVN_BUNDLE_DIR} ${CVN_DEBUG_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CVN_BUNDLE_DIR}/Contents/MacOS
          ${CVN_BUNDLE_DIR}/Contents/Frameworks
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/Resources
          ${CVN_BUNDLE_DIR}/Contents/Resources
  COMMAND ${CMAKE_COMMAND} -E copy ${CVN_INFO_PLIST} ${CVN_BUNDLE_DIR}/Contents/Info.plist
  COMMAND ${CVN_SPLIT_DEBUG} -DIN=$<TARGET_FILE:Start> -DOUT=${CVN_BUNDLE_DIR}/Contents/MacOS/Start
          ${CVN_SPLIT_DEBUG_SCRIPT}
  COMMAND carry_library ${CVN_PLIST_FILE} ${CVN_BUNDLE_DIR}/Contents/Frameworks/${CVN_PLIST_SONAME}
          ${CVN_PLIST_PROVIDED}
  ${CVN_BUNDLE_MODULES}
  COMMAND ${CMAKE_COMMAND} -E touch ${CVN_BUNDLE_STAMP}
  DEPENDS Start $<$<TARGET_EXISTS:StartGtk>:StartGtk> carry_library ${CVN_INFO_PLIST}
          ${CMAKE_SOURCE_DIR}/cmake/split_debug.cmake
          ${CVN_RESOURCE_FILES}
  COMMENT "Assembling Start.app"
  VERBATIM)
add_custom_target(bundle ALL DEPENDS ${CVN_BUNDLE_STAMP})

# `cmake --install build --component drive --prefix DIR` lays out
# DIR/Start.app ready to copy to a drive: the assembled bundle, with what
# Contents/Frameworks carries. (The plain install is cvn-drive's, see
# install.cmake.)
install(DIRECTORY ${CVN_BUNDLE_DIR} DESTINATION . USE_SOURCE_PERMISSIONS COMPONENT drive
        EXCLUDE_FROM_ALL)
