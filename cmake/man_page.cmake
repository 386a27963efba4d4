# Writes cvn-drive.1 with help2man: the tool's --help and --version, and a
# COMMANDS section with the help of `check` and `assemble`.
#   cmake -DHELP2MAN=... -DTOOL=.../cvn-drive -DOUT=.../cvn-drive.1 -P man_page.cmake
set(include_file ${OUT}.include)
set(text "[COMMANDS]\n")
foreach(command check assemble)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE help
                  COMMAND_ERROR_IS_FATAL ANY)
  # Usage lines name the program as it was called here: as it is installed.
  string(REPLACE "${TOOL}" "cvn-drive" help "${help}")
  # A backslash is roff's escape; lines starting with a dot or a quote would
  # be read as requests.
  string(REPLACE "\\" "\\e" help "${help}")
  # Options are written with minus signs, not hyphens.
  string(REPLACE "-" "\\-" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
string(APPEND text "[SEE ALSO]\nThe README of the Start launcher: laying out and checking a drive.\n")
file(WRITE ${include_file} "${text}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1
          "--name=lay out and check the drives the Start launcher travels on"
          --include=${include_file} --output=${OUT} ${TOOL}
  COMMAND_ERROR_IS_FATAL ANY)
