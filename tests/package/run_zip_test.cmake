# The Windows zip as an integrator gets it: cpack builds it from the build
# folder, it is unpacked into a fresh folder, and the README's host is built
# with nothing but what the zip holds (its toolchain file and CMake package,
# then the zip's README's plain compiler line) and run under the emulator
# (Wine) next to the zip's DLL; the zip's usbscan.exe runs there too.
# Arguments: BUILD_DIR, WORK_DIR, README, GENERATOR, EMULATOR, VERSION.
include("${CMAKE_CURRENT_LIST_DIR}/package_common.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../support/pe_headers.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")

vorn_run("${CMAKE_CPACK_COMMAND}" -G ZIP -B "${WORK_DIR}/zip" --config "${BUILD_DIR}/CPackConfig.cmake")
set(name "VornUsbScanX3-${VERSION}-win32")
set(zip "${WORK_DIR}/zip/${name}.zip")
file(MAKE_DIRECTORY "${WORK_DIR}/unpacked")
vorn_run("${CMAKE_COMMAND}" -E chdir "${WORK_DIR}/unpacked" "${CMAKE_COMMAND}" -E tar xf "${zip}")
set(top "${WORK_DIR}/unpacked/${name}")
vorn_expect_files("${top}"
  README.txt
  bin/VornUsbScanX3.dll
  bin/usbscan.exe
  include/VornUsbScanX3.h
  include/VornUsbScanX3Log.h
  lib/libVornUsbScanX3.dll.a
  lib/cmake/VornUsbScanX3/VornUsbScanX3Config.cmake
  lib/cmake/VornUsbScanX3/i686-w64-mingw32.cmake
  share/VornUsbScanX3/examples/burn-station.json
  bin/vornusbscan.dll
  lib/libvornusbscan.dll.a
  lib/vornusbscan.def
  include/vornusbscan.h
  share/VornUsbScanX3/bindings/dotnet/VornUsbScan.cs
  share/VornUsbScanX3/examples/vornusbscan-host.c
  lib/vornusbscan.lib
  bin/x64/vornusbscan.dll
  lib/x64/libvornusbscan.dll.a
  lib/x64/vornusbscan.def
  lib/x64/vornusbscan.lib)

# Every document the README names is in the zip.
file(STRINGS "${top}/README.txt" named_docs REGEX "docs/[A-Za-z0-9_.-]+\\.(md|json)")
string(REGEX MATCHALL "docs/[A-Za-z0-9_.-]+\\.(md|json)" named_docs "${named_docs}")
list(REMOVE_DUPLICATES named_docs)
list(LENGTH named_docs named_count)
if(named_count LESS 2)
  message(FATAL_ERROR "README.txt names only these documents: ${named_docs}")
endif()
vorn_expect_files("${top}" ${named_docs})

# The C library below x64 is x86-64 (machine 0x8664), the one beside
# VornUsbScanX3.dll x86 (0x014c).
foreach(case "bin/vornusbscan.dll|4c01" "bin/x64/vornusbscan.dll|6486")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 dll)
  list(GET case 1 expected)
  vorn_pe_machine("${top}/${dll}" machine)
  if(NOT machine STREQUAL expected)
    message(FATAL_ERROR "${dll}: machine ${machine}, not ${expected}")
  endif()
endforeach()

# The toolchain file alone finds the package: no prefix or root path given.
vorn_readme_host("${README}" "${WORK_DIR}/readme-host")
vorn_run("${CMAKE_COMMAND}" -S "${WORK_DIR}/readme-host" -B "${WORK_DIR}/cmake-host" -G "${GENERATOR}"
  "-DCMAKE_TOOLCHAIN_FILE=${top}/lib/cmake/VornUsbScanX3/i686-w64-mingw32.cmake")
vorn_run("${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-host")
file(COPY "${top}/bin/VornUsbScanX3.dll" DESTINATION "${WORK_DIR}/cmake-host")
vorn_run(${EMULATOR} "${WORK_DIR}/cmake-host/host.exe")
vorn_expect_scan_log("${last_output}")
message(STATUS "README host with the zip's CMake package:\n${last_output}")

# The zip README's line for a build without CMake.
file(STRINGS "${top}/README.txt" compiler_line REGEX "^ +i686-w64-mingw32-g\\+\\+-posix ")
string(STRIP "${compiler_line}" compiler_line)
string(REGEX MATCH "^[^ ]+" compiler "${compiler_line}")
file(MAKE_DIRECTORY "${WORK_DIR}/plain-host")
vorn_run("${compiler}" -std=c++17 -static "${WORK_DIR}/readme-host/host.cpp" "-I${top}/include"
  "${top}/lib/libVornUsbScanX3.dll.a" -o "${WORK_DIR}/plain-host/host.exe")
file(COPY "${top}/bin/VornUsbScanX3.dll" DESTINATION "${WORK_DIR}/plain-host")
vorn_run(${EMULATOR} "${WORK_DIR}/plain-host/host.exe")
vorn_expect_scan_log("${last_output}")
message(STATUS "README host with the plain compiler line: passed")

vorn_run(${EMULATOR} "${top}/bin/usbscan.exe" --version)
if(NOT last_output MATCHES "${VERSION}")
  message(FATAL_ERROR "usbscan.exe --version: ${last_output}")
endif()
vorn_run(${EMULATOR} "${top}/bin/usbscan.exe" --topology "${top}/share/VornUsbScanX3/examples/burn-station.json" --json)
string(JSON members ERROR_VARIABLE json_error LENGTH "${last_output}")
if(json_error)
  message(FATAL_ERROR "usbscan.exe --json gave no JSON (${json_error}):\n${last_output}")
endif()
# The station tools are in the zip's program, not only in the build's.
vorn_run(${EMULATOR} "${top}/bin/usbscan.exe" --help)
foreach(option "--serve" "--mqtt" "--events")
  string(FIND "${last_output}" "${option}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "usbscan.exe --help does not name ${option}:\n${last_output}")
  endif()
endforeach()
message(STATUS "the zip's usbscan.exe: passed")
