# A configure without a package that a part needs stops there, naming the
# Debian package and the option that turns the part off; with that option
# the configure goes through. Each package is hidden from find_package in
# turn (CMAKE_DISABLE_FIND_PACKAGE_<name>), each in a fresh build folder.
# Arguments: SOURCE_DIR, WORK_DIR, GENERATOR, CXX.
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE "${WORK_DIR}")

# name | extra arguments | Debian package | what the message suggests, which
# must also be enough to configure ("-" where the part is off by default).
set(cases
  "nlohmann_json|-DVORN_BUILD_BENCH=OFF|nlohmann-json3-dev|-DVORN_BUILD_TOOLS=OFF -DVORN_BUILD_CAPI=OFF -DVORN_BUILD_TESTS=OFF"
  "GTest||libgtest-dev|-DVORN_BUILD_TESTS=OFF"
  "benchmark|-DVORN_BUILD_BENCH=ON|libbenchmark-dev|-DVORN_BUILD_BENCH=OFF"
  # libmosquitto is found through pkg-config: without pkg-config it is not
  # found either.
  "PkgConfig||libmosquitto-dev pkg-config|-DVORN_MQTT=OFF")

function(configure dir outvar)
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${dir}" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${outvar} "${rc}" PARENT_SCOPE)
  set(${outvar}_text "${out}${err}" PARENT_SCOPE)
endfunction()

foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 extra)
  list(GET fields 2 debian)
  list(GET fields 3 off)
  separate_arguments(extra UNIX_COMMAND "${extra}")
  separate_arguments(off UNIX_COMMAND "${off}")
  set(hide "-DCMAKE_DISABLE_FIND_PACKAGE_${name}=ON")

  configure("${WORK_DIR}/${name}" result ${hide} ${extra})
  # CMake wraps its messages; compare with the line breaks taken out.
  string(REGEX REPLACE "[ \n]+" " " text "${result_text}")
  if(result EQUAL 0)
    message(FATAL_ERROR "without ${name} the configure went through:\n${result_text}")
  endif()
  foreach(expected "apt-get install ${debian}" ${off})
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "without ${name} the message does not say ${expected}:\n${result_text}")
    endif()
  endforeach()
  if(text MATCHES "cannot find -l")
    message(FATAL_ERROR "without ${name} the link was tried:\n${result_text}")
  endif()

  configure("${WORK_DIR}/${name}-off" result ${hide} ${extra} ${off})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "without ${name} and with ${off} the configure failed:\n${result_text}")
  endif()
  string(REPLACE ";" " " off "${off}")
  message(STATUS "without ${name}: stops with ${debian}; ${off} configures")
endforeach()
