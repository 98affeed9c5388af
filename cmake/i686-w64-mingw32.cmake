# Cross build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686),
# posix thread model:
#
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/i686-w64-mingw32.cmake
#
# A host uses the copy installed beside the CMake package:
#
#   cmake -S host -B build \
#     -DCMAKE_TOOLCHAIN_FILE=PREFIX/lib/cmake/VornUsbScanX3/i686-w64-mingw32.cmake
#
# Programs built here (tests, usbscan.exe) run under Wine when CTest starts
# them. A host that links the DLL must use this same compiler: the hub map's
# entries cross the DLL boundary, so both sides need one layout of std::map
# and std::string and one heap (msvcrt's).
set(CMAKE_SYSTEM_NAME Windows)
# x86_64-w64-mingw32.cmake sets both before it includes this file.
if(NOT VORN_MINGW_TRIPLE)
  set(CMAKE_SYSTEM_PROCESSOR i686)
  set(VORN_MINGW_TRIPLE i686-w64-mingw32)
endif()
set(CMAKE_C_COMPILER ${VORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VORN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${VORN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Archive indexer")
set(VORN_OBJDUMP ${VORN_MINGW_TRIPLE}-objdump CACHE STRING "objdump for the DLL's headers")

# Look for libraries and headers of the target only; programs of the build
# machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${VORN_MINGW_TRIPLE})
# Installed beside the library's CMake package (PREFIX/lib/cmake/
# VornUsbScanX3), this file also makes that prefix a root, so a host finds
# the package with nothing but -DCMAKE_TOOLCHAIN_FILE.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/VornUsbScanX3Config.cmake")
  get_filename_component(VORN_INSTALLED_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH "${VORN_INSTALLED_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${VORN_INSTALLED_PREFIX}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The run-time of the compiler goes into every module, so the DLL and the
# programs need nothing beside the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The 64-bit loader for 64-bit programs (in a 64-bit prefix, WINEARCH=win64).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  find_program(VORN_WINE NAMES wine64 PATHS /usr/lib/wine)
else()
  find_program(VORN_WINE NAMES wine)
endif()
if(VORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_WINE})
endif()
