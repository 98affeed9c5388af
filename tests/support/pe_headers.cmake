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

# vorn_pe_machine(image var): the PE header's Machine field as the file's
# two bytes in hex (4c01: i386, 6486: x86-64), read from the file itself.
function(vorn_pe_machine image var)
  file(READ "${image}" pe_offset OFFSET 60 LIMIT 4 HEX)
  string(SUBSTRING "${pe_offset}" 0 2 b0)
  string(SUBSTRING "${pe_offset}" 2 2 b1)
  math(EXPR machine_at "0x${b1}${b0} + 4")
  file(READ "${image}" machine OFFSET ${machine_at} LIMIT 2 HEX)
  set(${var} "${machine}" PARENT_SCOPE)
endfunction()
