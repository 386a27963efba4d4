# Assembles ${CMAKE_BINARY_DIR}/Start.app the way it travels on a drive:
#   Start.app/Contents/MacOS/Start
#   Start.app/Contents/Info.plist
#   Start.app/Contents/Resources/...   (copied from resources/Resources)
# and installs the same layout: `cmake --install build --prefix DIR` gives
# DIR/Start.app, ready to copy to a drive.
set(CVN_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Start.app)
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
list(TRANSFORM CVN_RESOURCE_FILES PREPEND ${CMAKE_SOURCE_DIR}/resources/Resources/
     OUTPUT_VARIABLE CVN_RESOURCE_PATHS)

set(CVN_BUNDLE_STAMP ${CMAKE_BINARY_DIR}/Start.app.stamp)
add_custom_command(
  OUTPUT ${CVN_BUNDLE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CVN_BUNDLE_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CVN_BUNDLE_DIR}/Contents/MacOS
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/Resources
          ${CVN_BUNDLE_DIR}/Contents/Resources
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/resources/Info.plist
          ${CVN_BUNDLE_DIR}/Contents/Info.plist
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Start> ${CVN_BUNDLE_DIR}/Contents/MacOS/Start
  COMMAND ${CMAKE_COMMAND} -E touch ${CVN_BUNDLE_STAMP}
  DEPENDS Start ${CMAKE_SOURCE_DIR}/resources/Info.plist ${CVN_RESOURCE_PATHS}
  COMMENT "Assembling Start.app"
  VERBATIM)
add_custom_target(bundle ALL DEPENDS ${CVN_BUNDLE_STAMP})

install(TARGETS Start RUNTIME DESTINATION Start.app/Contents/MacOS)
install(FILES resources/Info.plist DESTINATION Start.app/Contents)
install(DIRECTORY resources/Resources DESTINATION Start.app/Contents)
