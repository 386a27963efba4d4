# Writes cvn-drive.1 from its source, package/cvn-drive.1.in: the version,
# and the settings rows the key table gives (tools/man_settings.cc).
#   cmake -DSETTINGS=.../man_settings -DIN=.../cvn-drive.1.in -DOUT=.../cvn-drive.1
#         -DVERSION=x.y.z -P man_page.cmake
execute_process(COMMAND ${SETTINGS} OUTPUT_VARIABLE settings COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n$" "" settings "${settings}")
file(READ ${IN} page)
string(REPLACE "@CVN_VERSION@" "${VERSION}" page "${page}")
string(REPLACE "@CVN_SETTINGS@" "${settings}" page "${page}")
file(WRITE ${OUT} "${page}")
