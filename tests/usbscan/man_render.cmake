# The man page as man shows it on a terminal of 80 columns: made from
# docs/usbscan.1.md by pandoc as the packages make it, set by groff; no word
# is hyphenated, so no option ("--interval") is cut at a line's end.
# Arguments: PANDOC, GROFF, MAN_SOURCE, WORK_DIR.
file(MAKE_DIRECTORY "${WORK_DIR}")
execute_process(COMMAND "${PANDOC}" --standalone --from markdown-smart --to man -o "${WORK_DIR}/usbscan.1"
  "${MAN_SOURCE}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pandoc exited with ${rc}")
endif()
# -P-cbou: plain text, without escape sequences or overstriking.
execute_process(COMMAND "${GROFF}" -man -rLL=80n -Tutf8 -P-cbou "${WORK_DIR}/usbscan.1"
  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "groff exited with ${rc}")
endif()
string(LENGTH "${text}" length)
if(length LESS 2000)
  message(FATAL_ERROR "groff set only ${length} bytes:\n${text}")
endif()
# A line that ends in groff's hyphen (U+2010), or in a letter and a hyphen.
string(REGEX MATCHALL "[^\n]*(‐|[A-Za-z]-)\n" broken "${text}")
if(broken)
  string(REPLACE ";" "" broken "${broken}")
  message(FATAL_ERROR "words broken at a line's end:\n${broken}")
endif()
message(STATUS "the man page breaks no word at 80 columns")
