# Installs the built library into a fresh prefix, checks the prefix's
# layout, then builds and runs a host against it twice: through the CMake
# package and through pkg-config.
# Arguments: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, CXX; for a cross
# build also EMULATOR (the host is then built with the toolchain file
# installed beside the package, finds the installed DLL next to itself, as
# a Windows user puts it, and runs under EMULATOR).
include("${CMAKE_CURRENT_LIST_DIR}/package_common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

vorn_run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

set(layout include/VornUsbScanX3.h include/VornUsbScanX3Log.h share/VornUsbScanX3/examples/burn-station.json)
if(EMULATOR)
  list(APPEND layout bin/VornUsbScanX3.dll bin/usbscan.exe lib/libVornUsbScanX3.dll.a
    lib/cmake/VornUsbScanX3/VornUsbScanX3Config.cmake lib/cmake/VornUsbScanX3/i686-w64-mingw32.cmake README.txt)
else()
  list(APPEND layout bin/usbscan)
endif()
vorn_expect_files("${prefix}" ${layout})

# usbscan --help's last example is the installed station, and it runs as
# printed from a folder that has no examples of its own.
if(NOT EMULATOR)
  set(example "${prefix}/share/VornUsbScanX3/examples/burn-station.json")
  execute_process(COMMAND "${prefix}/bin/usbscan" --help WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err)
  string(FIND "${help}" "  usbscan --topology ${example}\n" at)
  if(NOT rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "usbscan --help (${rc}) does not name ${example}:\n${help}${err}")
  endif()
  vorn_run("${prefix}/bin/usbscan" --topology "${example}")
  vorn_expect_net_handoff("${prefix}" "${WORK_DIR}")
endif()

# A machine without USB host controllers must give exactly the empty scan.
set(expect "")
if(NOT EXISTS "/sys/bus/usb/devices" OR EMULATOR)
  set(expect --no-controllers)  # Wine has no USB host controller either
endif()

if(EMULATOR)
  # The installed toolchain file makes its prefix a root: nothing else given.
  set(find "-DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/VornUsbScanX3/i686-w64-mingw32.cmake")
else()
  set(find "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}")
endif()
vorn_run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/host" -G "${GENERATOR}" ${find})
vorn_run("${CMAKE_COMMAND}" --build "${WORK_DIR}/host")
if(EMULATOR)
  file(GLOB dlls "${prefix}/bin/*.dll")
  file(COPY ${dlls} DESTINATION "${WORK_DIR}/host")
  vorn_run(${EMULATOR} "${WORK_DIR}/host/package_host.exe" ${expect})
else()
  vorn_run("${WORK_DIR}/host/package_host" ${expect})
endif()
message(STATUS "CMake package host:\n${last_output}")

if(NOT EMULATOR AND NOT WIN32)
  find_program(PKG_CONFIG pkg-config)
  if(PKG_CONFIG)
    file(GLOB_RECURSE pc_files "${prefix}/*/VornUsbScanX3.pc")
    list(GET pc_files 0 pc_file)
    get_filename_component(pc_dir "${pc_file}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
    vorn_run("${PKG_CONFIG}" --cflags --libs VornUsbScanX3)
    string(STRIP "${last_output}" flags)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    vorn_run("${CXX}" -std=c++17 "${SOURCE_DIR}/host.cpp" -o "${WORK_DIR}/pc_host" ${flags})
    get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
    set(ENV{LD_LIBRARY_PATH} "${lib_dir}")
    vorn_run("${WORK_DIR}/pc_host" ${expect})
    message(STATUS "pkg-config host: passed")
  else()
    message(STATUS "pkg-config not found; the pkg-config host was not built")
  endif()
endif()
