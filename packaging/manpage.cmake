# Makes the manual page voltarine(1), gzipped, from the program's own help:
# help2man reads `voltarine --help` and `--version`; the help of each
# command (`iris`, `run`) and the files the package installs are added as
# sections of their own.
#   cmake -DPROGRAM=... -DHELP2MAN=... -DOUTPUT=.../voltarine.1.gz -P manpage.cmake
foreach(var PROGRAM HELP2MAN OUTPUT)
  if(NOT ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

# Text as roff shows it unchanged in a no-fill block.
function(roff_literal text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(include "[COMMANDS]\n")
foreach(command iris run)
  execute_process(COMMAND "${PROGRAM}" ${command} --help
                  OUTPUT_VARIABLE help RESULT_VARIABLE status INPUT_FILE /dev/null)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "manpage.cmake: `voltarine ${command} --help` exited ${status}")
  endif()
  roff_literal("${help}" help)
  string(APPEND include ".SS \"voltarine ${command}\"\n.nf\n${help}.fi\n")
endforeach()
string(APPEND include [=[
[FILES]
.TP
.I /etc/voltarine/voltarine.env
Options of voltarine.service, the IRIS feed (\fBvoltarine iris\fR).
.TP
.I /etc/voltarine/voltarine\-bmrs.env
Options of voltarine\-bmrs.service, the legacy BMRS feed (\fBvoltarine run\fR).
.TP
.I /var/lib/voltarine
The services' state folder: the subscriber queue.
.TP
.I /usr/share/voltarine
Prometheus alert rules and a Grafana dashboard for the metrics.
[SEE ALSO]
.BR systemctl (1),
.BR journalctl (1),
.BR promtool (1);
the README in
.IR /usr/share/doc/voltarine .
]=])
get_filename_component(folder "${OUTPUT}" DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")
file(WRITE "${folder}/voltarine.h2m" "${include}")
execute_process(
  COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section 1
          --name "the Elexon IRIS feed into PostgreSQL and to WebSocket subscribers"
          --include "${folder}/voltarine.h2m" --output "${page}" "${PROGRAM}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "manpage.cmake: help2man exited ${status}")
endif()
# The program names itself "Voltarine vVERSION" in its usage line; the page
# is voltarine(1), the command people type.
file(READ "${page}" roff)
string(REPLACE ".SH NAME\nVoltarine \\-" ".SH NAME\nvoltarine \\-" roff "${roff}")
string(REGEX REPLACE "\\.B Voltarine\n\\\\fI\\\\,v[^ ]* \\\\/\\\\fR" ".B voltarine\n" roff "${roff}")
file(WRITE "${page}" "${roff}")
execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "manpage.cmake: gzip exited ${status}")
endif()
