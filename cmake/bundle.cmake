# Assembles ${CMAKE_BINARY_DIR}/Start.app the way it travels on a drive:
#   Start.app/Contents/MacOS/Start
#   Start.app/Contents/Info.plist
#   Start.app/Contents/Resources/...   (copied from resources/Resources)
set(CVN_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Start.app)
file(GLOB_RECURSE CVN_RESOURCE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)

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
  DEPENDS Start ${CVN_RESOURCE_FILES}
  COMMENT "Assembling Start.app"
  VERBATIM)
add_custom_target(bundle ALL DEPENDS ${CVN_BUNDLE_STAMP})
