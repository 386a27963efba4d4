# Copies a program into the bundle stripped, and keeps its debug information
# beside the build, as Debian's own packages do:
#   OUT                                  IN without symbols or debug sections,
#                                        with a .gnu_debuglink to <name>.debug
#   DEBUG_DIR/<name>.debug               IN's debug information
#   DEBUG_DIR/.build-id/xx/yyyy.debug    the same file under the program's
#                                        build-id, where gdb and debuginfod
#                                        clients look it up
# A crash report from a user's machine is read with
#   gdb -iex 'set debug-file-directory build/debug' Start core
#
#   cmake -DOBJCOPY=... -DREADELF=... -DIN=... -DOUT=... -DDEBUG_DIR=... -P split_debug.cmake
get_filename_component(name ${OUT} NAME)
set(debug ${DEBUG_DIR}/${name}.debug)
file(MAKE_DIRECTORY ${DEBUG_DIR})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${IN} ${debug} COMMAND_ERROR_IS_FATAL ANY)
# The link holds the debug file's name and checksum; the build-id note stays
# in the program (only symbols and debug sections go).
execute_process(COMMAND ${OBJCOPY} --strip-unneeded --remove-section=.comment
                        --add-gnu-debuglink=${debug} ${IN} ${OUT}
                WORKING_DIRECTORY ${DEBUG_DIR}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${READELF} -n ${OUT} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${IN} carries no build-id: it is linked with -Wl,--build-id")
endif()
file(MAKE_DIRECTORY ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1})
file(COPY_FILE ${debug} ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
