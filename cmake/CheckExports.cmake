# cmake -DNM=<nm> -DFILE=<shared object> -DEXPECTED=<a;b;c> -P CheckExports.cmake
#
# Fails unless the defined dynamic symbols of FILE are exactly EXPECTED. The
# linker's own section markers are not exports of ours and are ignored.
execute_process(COMMAND ${NM} -D --defined-only ${FILE}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${FILE}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    set(name ${CMAKE_MATCH_1})
    if(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start|__bss_end__|_bss_end__|__end__|__bss_start__)$")
      list(APPEND found ${name})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES found)
list(SORT found)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "${FILE} exports\n  ${found}\nexpected exactly\n  ${expected}")
endif()
message(STATUS "${FILE}: exports ${found}")
