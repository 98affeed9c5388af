# Installs the build into a fresh prefix and uses the C interface from
# there alone. Arguments: BUILD_DIR, SOURCE_DIR, WORK_DIR, GENERATOR, CC,
# PYTHON; for a Windows build EMULATOR (Wine) and TOOLCHAIN.
include("${SOURCE_DIR}/tests/package/package_common.cmake")

# vorn_installed_trees(usbscan compiler-args...): the tree host, compiled as
# C99 with every warning an error from the installed header and library
# alone, holds every topology's tree against the installed usbscan's.
function(vorn_installed_trees usbscan)
  set(host "${WORK_DIR}/trees/tree_host")
  if(EMULATOR)
    string(APPEND host ".exe")
  endif()
  file(MAKE_DIRECTORY "${WORK_DIR}/trees")
  vorn_run("${CC}" -std=c99 -Wall -Wextra -Wpedantic -Wconversion -Werror "${SOURCE_DIR}/tests/capi/tree_host.c"
    ${ARGN} -o "${host}")
  set(emulator "")
  if(EMULATOR)
    file(COPY "${prefix}/bin/vornusbscan.dll" DESTINATION "${WORK_DIR}/trees")
    set(emulator --emulator ${EMULATOR})
  endif()
  set(ENV{VORN_TOPOLOGY_DIRS} "examples:tests/usbscan/topologies")
  execute_process(COMMAND "${PYTHON}" "${SOURCE_DIR}/tests/capi/trees.py" "${usbscan}" ${emulator} -- "${host}"
    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  unset(ENV{VORN_TOPOLOGY_DIRS})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed C interface's trees differ from the installed usbscan's:\n${out}${err}")
  endif()
  message(STATUS "the installed tree host: ${out}")
endfunction()
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
vorn_run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
set(station "${SOURCE_DIR}/examples/burn-station.json")
file(GLOB_RECURSE config RELATIVE "${prefix}" "${prefix}/*/VornUsbScanX3Config.cmake")
vorn_expect_files("${prefix}" include/vornusbscan.h share/VornUsbScanX3/bindings/dotnet/VornUsbScan.cs
  share/VornUsbScanX3/examples/vornusbscan-host.c lib/python3/dist-packages/vornusbscan/__init__.py ${config})

# The CMake target, from the package config beside the C++ library's.
file(MAKE_DIRECTORY "${WORK_DIR}/cmake-host")
file(COPY "${prefix}/share/VornUsbScanX3/examples/vornusbscan-host.c" DESTINATION "${WORK_DIR}/cmake-host")
file(WRITE "${WORK_DIR}/cmake-host/CMakeLists.txt" "cmake_minimum_required(VERSION 3.16)
project(host LANGUAGES C CXX)
find_package(VornUsbScanX3 1 REQUIRED)
add_executable(host vornusbscan-host.c)
set_target_properties(host PROPERTIES C_STANDARD 99)
target_link_libraries(host PRIVATE VornUsbScanX3::vornusbscan)
")

if(EMULATOR)
  vorn_expect_files("${prefix}" bin/vornusbscan.dll lib/libvornusbscan.dll.a lib/vornusbscan.def)
  vorn_run("${CMAKE_COMMAND}" -S "${WORK_DIR}/cmake-host" -B "${WORK_DIR}/cmake-host/build" -G "${GENERATOR}"
    "-DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/VornUsbScanX3/i686-w64-mingw32.cmake")
  vorn_run("${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-host/build")
  file(COPY "${prefix}/bin/vornusbscan.dll" DESTINATION "${WORK_DIR}/cmake-host/build")
  vorn_run(${EMULATOR} "${WORK_DIR}/cmake-host/build/host.exe" "${station}")
  if(NOT last_output MATCHES "2 hubs, 2 burning-mode devices")
    message(FATAL_ERROR "the installed C host under Wine printed:\n${last_output}")
  endif()
  # The plain compiler line: C, the installed header and import library.
  vorn_run("${CC}" -std=c99 -Wall -Wextra -Wpedantic -Werror "${WORK_DIR}/cmake-host/vornusbscan-host.c"
    "-I${prefix}/include" "${prefix}/lib/libvornusbscan.dll.a" -o "${WORK_DIR}/cmake-host/build/plain.exe")
  vorn_run(${EMULATOR} "${WORK_DIR}/cmake-host/build/plain.exe" "${station}")
  if(NOT last_output MATCHES "2 hubs, 2 burning-mode devices")
    message(FATAL_ERROR "the installed C host (plain compiler line) under Wine printed:\n${last_output}")
  endif()
  vorn_installed_trees("${prefix}/bin/usbscan.exe" "-I${prefix}/include" "${prefix}/lib/libvornusbscan.dll.a")
  message(STATUS "the installed C interface under Wine: passed")
  return()
endif()

file(GLOB_RECURSE pc "${prefix}/*/pkgconfig/vornusbscan.pc")
file(GLOB_RECURSE solib "${prefix}/*/libvornusbscan.so.1")
if(NOT pc OR NOT solib)
  message(FATAL_ERROR "vornusbscan.pc or libvornusbscan.so.1 missing below ${prefix}")
endif()
get_filename_component(pc_dir "${pc}" DIRECTORY)
get_filename_component(lib_dir "${solib}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
vorn_run(pkg-config --cflags vornusbscan)
string(STRIP "${last_output}" cflags)
vorn_run(pkg-config --libs vornusbscan)
string(STRIP "${last_output}" libs)

vorn_run("${CMAKE_COMMAND}" -S "${WORK_DIR}/cmake-host" -B "${WORK_DIR}/cmake-host/build" -G "${GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${CC}")
vorn_run("${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-host/build")
set(ENV{LD_LIBRARY_PATH} "${lib_dir}")
vorn_run("${WORK_DIR}/cmake-host/build/host" "${station}")
if(NOT last_output MATCHES "2 hubs, 2 burning-mode devices")
  message(FATAL_ERROR "the C host built with the CMake target printed:\n${last_output}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${cflags} ${libs}")
vorn_installed_trees("${prefix}/bin/usbscan" ${pc_flags})
unset(ENV{LD_LIBRARY_PATH})

# With pkg-config, and the Python and C# hosts from the installed files;
# the Python package finds the library from its own prefix.
unset(ENV{VORNUSBSCAN_LIBRARY})
set(csharp "")
find_program(MCS mcs)
if(MCS)
  set(csharp "--csharp=${prefix}/share/VornUsbScanX3/bindings/dotnet/VornUsbScan.cs")
endif()
vorn_run("${PYTHON}" "${SOURCE_DIR}/tests/capi/doc_hosts.py" "${SOURCE_DIR}/docs/c-interface.md"
  "${WORK_DIR}/doc-hosts" "${station}" "--cc=${CC}" "--cflags=${cflags}" "--libs=${libs}"
  "--library-dir=${lib_dir}" "--python-path=${prefix}/lib/python3/dist-packages" ${csharp})
message(STATUS "the installed C interface:\n${last_output}")
