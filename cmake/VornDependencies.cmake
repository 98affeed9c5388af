# The packages the optional parts need, looked up before any target is
# made. A part whose package is missing stops the configure with the Debian
# package to install and the option that turns the part off, instead of a
# build that fails later or CMake's own message.
#
#   nlohmann-json  usbscan, the C interface library, the tests, the fuzzer and
#                  the benchmarks (topology files): nlohmann-json3-dev
#   GoogleTest     the tests: libgtest-dev (cross builds: googletest, built
#                  from source by VornGTestFromSource.cmake)
#   Benchmark      the benchmarks: libbenchmark-dev
#   libmosquitto   usbscan --mqtt (VORN_MQTT), except on Windows: libmosquitto-dev
#   SQLite         usbscan --history and usbscan history (VORN_HISTORY): libsqlite3-dev

# vorn_missing_package(WHAT DEBIAN PARTS OPTION...): stops the configure.
function(vorn_missing_package what debian parts)
  set(off "")
  foreach(option ${ARGN})
    if(${option})
      string(APPEND off " -D${option}=OFF")
    endif()
  endforeach()
  set(noun "package")
  if(debian MATCHES " ")
    set(noun "packages")
  endif()
  message(FATAL_ERROR "${what} not found; ${parts} need it.\n"
    "Install the Debian ${noun} ${debian} (apt-get install ${debian}), "
    "or configure with${off} to build without them.")
endfunction()

# Header-only nlohmann-json through its own CMake package. A cross build
# takes only the package's own folder, staged, never the build machine's
# include root (the package's config would put it on the cross compiler's
# path).
if(VORN_BUILD_TOOLS OR VORN_BUILD_CAPI OR VORN_BUILD_TESTS OR VORN_FUZZ OR VORN_BUILD_BENCH)
  add_library(vorn_nlohmann INTERFACE)
  if(CMAKE_CROSSCOMPILING)
    find_path(VORN_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp
      PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH)
    if(NOT VORN_NLOHMANN_INCLUDE_DIR)
      vorn_missing_package("nlohmann-json (nlohmann/json.hpp)" nlohmann-json3-dev
        "usbscan, the C interface library, the tests, the fuzzer and the benchmarks"
        VORN_BUILD_TOOLS VORN_BUILD_CAPI VORN_BUILD_TESTS VORN_FUZZ VORN_BUILD_BENCH)
    endif()
    set(VORN_NLOHMANN_STAGE "${CMAKE_BINARY_DIR}/third_party/include")
    file(MAKE_DIRECTORY "${VORN_NLOHMANN_STAGE}")
    if(NOT EXISTS "${VORN_NLOHMANN_STAGE}/nlohmann")
      file(COPY "${VORN_NLOHMANN_INCLUDE_DIR}/nlohmann" DESTINATION "${VORN_NLOHMANN_STAGE}")
    endif()
    target_include_directories(vorn_nlohmann SYSTEM INTERFACE "${VORN_NLOHMANN_STAGE}")
  else()
    find_package(nlohmann_json 3 QUIET)
    if(NOT nlohmann_json_FOUND)
      vorn_missing_package("nlohmann-json 3 (CMake package nlohmann_json)" nlohmann-json3-dev
        "usbscan, the C interface library, the tests, the fuzzer and the benchmarks"
        VORN_BUILD_TOOLS VORN_BUILD_CAPI VORN_BUILD_TESTS VORN_FUZZ VORN_BUILD_BENCH)
    endif()
    target_link_libraries(vorn_nlohmann INTERFACE nlohmann_json::nlohmann_json)
  endif()
endif()

if(VORN_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    include(VornGTestFromSource)
  else()
    find_package(GTest QUIET)
    if(NOT GTest_FOUND)
      vorn_missing_package("GoogleTest (CMake package GTest)" libgtest-dev "the tests" VORN_BUILD_TESTS)
    endif()
  endif()
endif()

if(VORN_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    vorn_missing_package("Google Benchmark (CMake package benchmark)" libbenchmark-dev "the benchmarks"
      VORN_BUILD_BENCH)
  endif()
endif()

# usbscan's MQTT client: libmosquitto on POSIX systems, on by default
# where Debian has the library; on Windows, which has no libmosquitto in
# Debian, a client of usbscan's own over Winsock (no TLS), always there.
if(WIN32)
  set(vorn_mqtt_default ON)
elseif(CMAKE_CROSSCOMPILING)
  set(vorn_mqtt_default OFF)
else()
  set(vorn_mqtt_default ON)
endif()
option(VORN_MQTT "Build usbscan --mqtt (libmosquitto; on Windows usbscan's own client)" ${vorn_mqtt_default})
if(VORN_MQTT AND VORN_BUILD_TOOLS AND NOT WIN32)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(VORN_MOSQUITTO QUIET IMPORTED_TARGET libmosquitto)
  endif()
  if(NOT VORN_MOSQUITTO_FOUND)
    vorn_missing_package("libmosquitto (pkg-config libmosquitto)" "libmosquitto-dev pkg-config"
      "usbscan --mqtt and its tests" VORN_MQTT)
  endif()
endif()

# usbscan's history. On by default where Debian has the library; the
# Windows build has none (Debian ships no SQLite for MinGW-w64).
if(CMAKE_CROSSCOMPILING OR WIN32)
  set(vorn_history_default OFF)
else()
  set(vorn_history_default ON)
endif()
option(VORN_HISTORY "Build usbscan --history and usbscan history (SQLite)" ${vorn_history_default})
if(VORN_HISTORY AND VORN_BUILD_TOOLS)
  find_package(SQLite3 QUIET)
  if(NOT SQLite3_FOUND)
    vorn_missing_package("SQLite 3 (CMake's FindSQLite3)" libsqlite3-dev
      "usbscan --history, usbscan history and their tests" VORN_HISTORY)
  endif()
endif()

# usbscan --serve, the dashboard: its server is usbscan's own
# (tools/usbscan/serve), on POSIX sockets or Winsock, and needs no package.
option(VORN_SERVE "Build usbscan --serve, the live dashboard" ON)
