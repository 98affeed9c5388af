# What objdump -p says of a PE image, for the checks of the DLLs' headers.

# vorn_pe_headers(objdump image var): objdump -p's account of the image.
function(vorn_pe_headers objdump image var)
  execute_process(COMMAND "${objdump}" -p "${image}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${objdump} -p ${image} failed (${rc})")
  endif()
  set(${var} "${headers}" PARENT_SCOPE)
endfunction()

# vorn_pe_exports(headers var): the names of the export table, sorted.
function(vorn_pe_exports headers var)
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${headers}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
  set(names "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND names "${name}")
  endforeach()
  list(SORT names)
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

# vorn_pe_imports(headers var): the imported DLLs' names, lower case, sorted.
function(vorn_pe_imports headers var)
  string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${headers}")
  string(REPLACE "DLL Name: " "" dlls "${dlls}")
  string(TOLOWER "${dlls}" dlls)
  list(SORT dlls)
  set(${var} "${dlls}" PARENT_SCOPE)
endfunction()
