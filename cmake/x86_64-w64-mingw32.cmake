# Cross build for 64-bit Windows with Debian's MinGW-w64
# (g++-mingw-w64-x86-64), posix thread model: the C interface,
# vornusbscan.dll, for 64-bit hosts (its C hosts and tests run under wine64,
# in a 64-bit prefix). The C++ interface, VornUsbScanX3.dll, is the 32-bit
# build's alone.
#
#   cmake -S . -B build/windows64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VORN_MINGW_TRIPLE x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/i686-w64-mingw32.cmake")
