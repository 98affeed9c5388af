# Installs the built library into a fresh prefix, then builds and runs a
# host against it twice: through the CMake package and through pkg-config.
# Arguments: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, CXX; for a cross
# build also TOOLCHAIN_FILE and EMULATOR (the host then finds the installed
# DLL next to itself, as a Windows user puts it, and runs under EMULATOR).
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

# A machine without USB host controllers must give exactly the empty scan.
set(expect "")
if(NOT EXISTS "/sys/bus/usb/devices" OR EMULATOR)
  set(expect --no-controllers)  # Wine has no USB host controller either
endif()

set(cross "")
if(TOOLCHAIN_FILE)
  # A cross toolchain finds packages only below its roots.
  set(cross "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}" "-DCMAKE_FIND_ROOT_PATH=${prefix}")
endif()
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/host" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" ${cross})
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/host")
if(EMULATOR)
  file(GLOB dlls "${prefix}/bin/*.dll")
  file(COPY ${dlls} DESTINATION "${WORK_DIR}/host")
  run(${EMULATOR} "${WORK_DIR}/host/package_host.exe" ${expect})
else()
  run("${WORK_DIR}/host/package_host" ${expect})
endif()
message(STATUS "CMake package host:\n${last_output}")

if(NOT TOOLCHAIN_FILE AND NOT WIN32)
  find_program(PKG_CONFIG pkg-config)
  if(PKG_CONFIG)
    file(GLOB_RECURSE pc_files "${prefix}/*/VornUsbScanX3.pc")
    list(GET pc_files 0 pc_file)
    get_filename_component(pc_dir "${pc_file}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
    run("${PKG_CONFIG}" --cflags --libs VornUsbScanX3)
    string(STRIP "${last_output}" flags)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run("${CXX}" -std=c++17 "${SOURCE_DIR}/host.cpp" -o "${WORK_DIR}/pc_host" ${flags})
    get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
    set(ENV{LD_LIBRARY_PATH} "${lib_dir}")
    run("${WORK_DIR}/pc_host" ${expect})
    message(STATUS "pkg-config host: passed")
  else()
    message(STATUS "pkg-config not found; the pkg-config host was not built")
  endif()
endif()
