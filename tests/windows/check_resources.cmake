# The resources of a shipped Windows module as llvm-readobj reads them: a
# version resource naming the module and the product's version, and, where
# the module has one, its manifest under the resource ID Windows looks for
# (1 for a program, 2 for a DLL's own), with the settings given.
# Arguments: READOBJ, MODULE, NAME (its file name), VERSION, MANIFEST_ID
# (empty: no manifest), MANIFEST_TEXTS (what its text must hold, separated
# by "|").
cmake_policy(VERSION 3.16)
execute_process(COMMAND "${READOBJ}" --coff-resources "${MODULE}" RESULT_VARIABLE rc OUTPUT_VARIABLE resources
  ERROR_VARIABLE resources)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-readobj failed (${rc}): ${resources}")
endif()
set(failures "")
if(NOT resources MATCHES "Type: VERSIONINFO \\(ID 16\\) \\[[^]]*Name: \\(ID 1\\)")
  string(APPEND failures "\n  no version resource")
endif()
string(REPLACE "." "\\." version "${VERSION}")
file(STRINGS "${MODULE}" texts ENCODING UTF-16LE REGEX "^(OriginalFilename|ProductVersion|VornUsbScanX3|${version}|${NAME})$")
foreach(text OriginalFilename ${NAME} ProductVersion ${VERSION} VornUsbScanX3)
  if(NOT text IN_LIST texts)
    string(APPEND failures "\n  the version resource lacks \"${text}\"")
  endif()
endforeach()
if(MANIFEST_ID)
  if(NOT resources MATCHES "Type: MANIFEST \\(ID 24\\) \\[[^]]*Name: \\(ID ${MANIFEST_ID}\\)")
    string(APPEND failures "\n  no manifest as resource ${MANIFEST_ID}")
  endif()
  file(STRINGS "${MODULE}" manifest REGEX "<(activeCodePage|longPathAware|requestedExecutionLevel)")
  string(REPLACE "|" ";" wanted "${MANIFEST_TEXTS}")
  foreach(text IN LISTS wanted)
    string(FIND "${manifest}" "${text}" at)
    if(at EQUAL -1)
      string(APPEND failures "\n  the manifest lacks ${text}: ${manifest}")
    endif()
  endforeach()
elseif(resources MATCHES "Type: MANIFEST")
  string(APPEND failures "\n  a manifest, where none belongs")
endif()
if(failures)
  message(FATAL_ERROR "${MODULE}:${failures}")
endif()
message(STATUS "${MODULE}: version ${VERSION}, manifest ${MANIFEST_ID}")
