# Writes a help2man include file with each command's own --help, so that a
# tool's man page holds all that its --help pages say.
#   cmake -DPROGRAM=... -DCOMMANDS=a,b -DOUTPUT=... -P ManCommands.cmake
string(REPLACE "," ";" commands "${COMMANDS}")
set(text "[COMMANDS]\n")
foreach(command IN LISTS commands)
  execute_process(COMMAND ${PROGRAM} ${command} --help
    OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help failed (${status})")
  endif()
  # roff: a backslash is written \e, and a line may not start with '.' or '\''.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
