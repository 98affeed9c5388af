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

# vorn_native_readme_host(readme work generator cxx prefix): builds the
# README's host with CMake (prefix in CMAKE_PREFIX_PATH, none when empty)
# and with pkg-config (the .pc file found below prefix, or pkg-config's own
# search path when empty), and runs both.
function(vorn_native_readme_host readme work generator cxx prefix)
  vorn_readme_host("${readme}" "${work}/readme-host")
  set(find "")
  if(prefix)
    set(find "-DCMAKE_PREFIX_PATH=${prefix}")
    file(GLOB_RECURSE pc "${prefix}/*/VornUsbScanX3.pc")
    file(GLOB_RECURSE solib "${prefix}/*/libVornUsbScanX3.so.*.*.*")
    if(NOT pc OR NOT solib)
      message(FATAL_ERROR "pkg-config file or library missing below ${prefix}")
    endif()
    get_filename_component(pc_dir "${pc}" DIRECTORY)
    get_filename_component(lib_dir "${solib}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
    set(ENV{LD_LIBRARY_PATH} "${lib_dir}")
  endif()
  vorn_run("${CMAKE_COMMAND}" -S "${work}/readme-host" -B "${work}/cmake-host" -G "${generator}"
    "-DCMAKE_CXX_COMPILER=${cxx}" ${find})
  vorn_run("${CMAKE_COMMAND}" --build "${work}/cmake-host")
  vorn_run("${work}/cmake-host/host")
  vorn_expect_scan_log("${last_output}")
  message(STATUS "README host with CMake:\n${last_output}")

  vorn_run(pkg-config --cflags --libs VornUsbScanX3)
  string(STRIP "${last_output}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  vorn_run("${cxx}" -std=c++17 "${work}/readme-host/host.cpp" ${flags} -o "${work}/pc-host")
  vorn_run("${work}/pc-host")
  vorn_expect_scan_log("${last_output}")
  message(STATUS "README host with pkg-config: passed")
endfunction()

# vorn_expect_net_handoff(prefix work): where the build has usbscan-net
# (USBSCAN_NET_DIR, SERVE), the installed usbscan hands --serve to it (a
# dashboard served for a moment from the installed example), and a usbscan
# copied away from it says what it could not start.
function(vorn_expect_net_handoff prefix work)
  if(NOT USBSCAN_NET_DIR)
    return()
  endif()
  vorn_expect_files("${prefix}" "${USBSCAN_NET_DIR}/usbscan-net")
  set(example "${prefix}/share/VornUsbScanX3/examples/burn-station.json")
  set(asked --watch --mqtt mqtt://127.0.0.1:1)
  if(SERVE)
    vorn_run("${prefix}/bin/usbscan" --serve 127.0.0.1:0 --timeout 0.2 --topology "${example}")
    if(NOT last_output MATCHES "^usbscan: the dashboard is at http://127\\.0\\.0\\.1:[0-9]+/")
      message(FATAL_ERROR "the installed usbscan --serve said: ${last_output}")
    endif()
    set(asked --serve 0)
  endif()
  file(REMOVE_RECURSE "${work}/alone")
  file(COPY "${prefix}/bin/usbscan" DESTINATION "${work}/alone")
  execute_process(COMMAND "${work}/alone/usbscan" ${asked} --topology "${example}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 5 OR NOT err MATCHES "^usbscan: --[a-z]+ runs in usbscan-net, which could not be started: [^\n]*/${USBSCAN_NET_DIR}/usbscan-net: No such file or directory\n$")
    message(FATAL_ERROR "usbscan ${asked} without usbscan-net (${rc}):\n${out}${err}")
  endif()
  message(STATUS "usbscan-net: passed")
endfunction()
