# Reads the built DLL's headers and holds them to what a Windows host relies
# on: a 32-bit x86 DLL of the right name, exporting the public interfaces and
# nothing else, importing only system DLLs (its heap is msvcrt's, the one a
# host built with the same compiler uses), and carrying the manifest that
# asks for the administrator execution level and a version resource.
# Arguments: OBJDUMP, DLL, VERSION.
cmake_policy(VERSION 3.16)
include("${CMAKE_CURRENT_LIST_DIR}/../support/pe_headers.cmake")
vorn_pe_headers("${OBJDUMP}" "${DLL}" headers)
set(failures "")
function(fail what)
  set(failures "${failures}\n  ${what}" PARENT_SCOPE)
endfunction()

# The machine type: the headers, and the PE header's Machine field itself,
# 0x014c (i386).
if(NOT headers MATCHES "file format pei-i386" OR NOT headers MATCHES "Magic[\t ]+010b")
  fail("not a PE32 pei-i386 image")
endif()
if(NOT headers MATCHES "\n[\t ]+DLL\n")
  fail("not marked as a DLL")
endif()
vorn_pe_machine("${DLL}" machine)
if(NOT machine STREQUAL "4c01")
  fail("machine field ${machine}, not 4c01 (i386, little-endian)")
endif()
if(NOT headers MATCHES "Name[\t ]+[0-9a-f]+ VornUsbScanX3\\.dll\n")
  fail("the export table does not name VornUsbScanX3.dll")
endif()

# Exports: exactly the three interfaces' special members, operations, static
# pointer, vtables and type information.
set(expected
  _ZN10IUSBDeviceC1ERKS_ _ZN10IUSBDeviceC1Ev _ZN10IUSBDeviceC2ERKS_ _ZN10IUSBDeviceC2Ev
  _ZN10IUSBDeviceD0Ev _ZN10IUSBDeviceD1Ev _ZN10IUSBDeviceD2Ev _ZN10IUSBDeviceaSERKS_
  _ZN17IUSBDeviceManager10m_pManagerE _ZN17IUSBDeviceManager4ExitEv _ZN17IUSBDeviceManager8InstanceEv
  _ZN17IUSBDeviceManagerC1ERKS_ _ZN17IUSBDeviceManagerC1Ev _ZN17IUSBDeviceManagerC2ERKS_
  _ZN17IUSBDeviceManagerC2Ev _ZN17IUSBDeviceManagerD0Ev _ZN17IUSBDeviceManagerD1Ev
  _ZN17IUSBDeviceManagerD2Ev _ZN17IUSBDeviceManageraSERKS_
  _ZTI10IUSBDevice _ZTI17IUSBDeviceManager _ZTV10IUSBDevice _ZTV17IUSBDeviceManager
  _ZN17IUSBDeviceDetails2OfEP10IUSBDevice _ZN17IUSBDeviceDetailsC1ERKS_ _ZN17IUSBDeviceDetailsC1Ev
  _ZN17IUSBDeviceDetailsC2ERKS_ _ZN17IUSBDeviceDetailsC2Ev _ZN17IUSBDeviceDetailsD0Ev
  _ZN17IUSBDeviceDetailsD1Ev _ZN17IUSBDeviceDetailsD2Ev _ZN17IUSBDeviceDetailsaSERKS_
  _ZTI17IUSBDeviceDetails _ZTV17IUSBDeviceDetails)
vorn_pe_exports("${headers}" exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  fail("exports differ:\n    got:      ${exported}\n    expected: ${expected}")
endif()

# The simulated platform serves tests and tools; none of it is in the DLL
# (its request names, or its class in the debug information).
file(STRINGS "${DLL}" simulated REGEX "host-controller list|SimPlatform|ParseTopology")
if(simulated)
  fail("the simulated platform is linked in: ${simulated}")
endif()

# Imports: system DLLs only, and the heap from msvcrt.dll. advapi32.dll
# gives the stack protector's guard value its random start.
vorn_pe_imports("${headers}" dlls)
if(NOT dlls STREQUAL "advapi32.dll;kernel32.dll;msvcrt.dll;setupapi.dll")
  fail("imports other DLLs than the system's: ${dlls}")
endif()
string(REGEX MATCH "DLL Name: msvcrt\\.dll\n([^\n]+\n)+" crt "${headers}")
if(NOT crt MATCHES " malloc\n" OR NOT crt MATCHES " free\n")
  fail("malloc and free do not come from msvcrt.dll")
endif()

# Resources: the manifest (type 24) as the DLL's resource 2, and the version
# (type 16) with the product's name and version.
if(NOT headers MATCHES "Entry: ID: 0x000018, Value: [^\n]+\n[^\n]+\n[^\n]*Entry: ID: 0x000002,")
  fail("no manifest as resource 2")
endif()
if(NOT headers MATCHES "Entry: ID: 0x000010,")
  fail("no version resource")
endif()
file(STRINGS "${DLL}" levels REGEX "requestedExecutionLevel")
if(NOT levels MATCHES "level=\"requireAdministrator\"")
  fail("the manifest does not ask for requireAdministrator: ${levels}")
endif()
string(REPLACE "." "\\." versionPattern "${VERSION}")
file(STRINGS "${DLL}" texts ENCODING UTF-16LE REGEX "^(ProductName|VornUsbScanX3|FileVersion|${versionPattern})$")
foreach(text ProductName VornUsbScanX3 FileVersion ${VERSION})
  list(FIND texts "${text}" at)
  if(at EQUAL -1)
    fail("the version resource lacks \"${text}\"")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${DLL}:${failures}")
endif()
list(LENGTH exported count)
message(STATUS "${DLL}: i386 DLL, ${count} exports, system imports only, requireAdministrator manifest, version ${VERSION}")
