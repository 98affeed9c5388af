# Shared by the package tests (cmake -P scripts).

# vorn_run(cmd...): runs a command, fails the test with its output if it
# fails; its standard output is left in last_output.
function(vorn_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# vorn_expect_files(root rel...): every listed file is below root.
function(vorn_expect_files root)
  foreach(rel ${ARGN})
    if(NOT EXISTS "${root}/${rel}")
      file(GLOB_RECURSE have RELATIVE "${root}" "${root}/*")
      string(REPLACE ";" "\n  " have "${have}")
      message(FATAL_ERROR "missing ${rel} in ${root}; it holds:\n  ${have}")
    endif()
  endforeach()
endfunction()

# vorn_readme_block(readme after lang var): the first ```lang block of the
# README after the line containing the text after.
function(vorn_readme_block readme after lang var)
  file(READ "${readme}" text)
  string(FIND "${text}" "${after}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${readme}: no \"${after}\"")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  set(fence "```${lang}\n")
  string(FIND "${text}" "${fence}" open)
  if(open EQUAL -1)
    message(FATAL_ERROR "${readme}: no ${lang} block after \"${after}\"")
  endif()
  string(LENGTH "${fence}" skip)
  math(EXPR open "${open} + ${skip}")
  string(SUBSTRING "${text}" ${open} -1 text)
  string(FIND "${text}" "\n```" close)
  string(SUBSTRING "${text}" 0 ${close} block)
  set(${var} "${block}\n" PARENT_SCOPE)
endfunction()

# vorn_readme_host(readme dir): writes the README's host program and its
# CMakeLists.txt into dir.
function(vorn_readme_host readme dir)
  vorn_readme_block("${readme}" "<!-- host example" cpp code)
  vorn_readme_block("${readme}" "<!-- host example" cmake lists)
  file(WRITE "${dir}/host.cpp" "${code}")
  file(WRITE "${dir}/CMakeLists.txt" "${lists}")
endfunction()

# vorn_expect_scan_log(output): the opening lines of a scan, as a host's
# logger printed them.
function(vorn_expect_scan_log output)
  foreach(line "Scan usb device\n" "Vorn scan Halvoren Device\n")
    string(FIND "${output}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the host did not print \"${line}\":\n${output}")
    endif()
  endforeach()
endfunction()
