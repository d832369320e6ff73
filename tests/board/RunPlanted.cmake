# cmake -DCHECK=<CheckBoardRc.cmake> -DINIT=<init rc> -DUEVENTD=<ueventd rc>
#       -DFIXTURE=<fixture .cmake> -DWORK=<directory> -P RunPlanted.cmake
#
# Copies the board's two files into WORK, plants the fixture's fault in one
# of them, and passes only when the check fails, names the fault (the
# fixture's `expected`, a regular expression) and counts exactly the
# fixture's number of problems (1 unless it says otherwise).
#
# A fixture sets `file` (init or ueventd), `find` (text that occurs exactly
# once in that file), `replace`, `expected` and optionally `problems`.
cmake_minimum_required(VERSION 3.25)
set(problems 1)
include(${FIXTURE})

file(MAKE_DIRECTORY ${WORK})
get_filename_component(init_name ${INIT} NAME)
get_filename_component(ueventd_name ${UEVENTD} NAME)
file(COPY_FILE ${INIT} ${WORK}/${init_name})
file(COPY_FILE ${UEVENTD} ${WORK}/${ueventd_name})
set(target ${WORK}/${${file}_name})

file(READ ${target} text)
string(FIND "${text}" "${find}" first)
string(FIND "${text}" "${find}" last REVERSE)
if(first LESS 0)
  message(FATAL_ERROR "${FIXTURE}: its text is no longer in ${${file}_name}:\n${find}")
elseif(NOT first EQUAL last)
  message(FATAL_ERROR "${FIXTURE}: its text occurs more than once in ${${file}_name}:\n${find}")
endif()
string(REPLACE "${find}" "${replace}" text "${text}")
file(WRITE ${target} "${text}")

execute_process(
  COMMAND ${CMAKE_COMMAND} -DINIT=${WORK}/${init_name} -DUEVENTD=${WORK}/${ueventd_name} -P ${CHECK}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed the planted fault")
endif()
if(NOT output MATCHES "${expected}")
  message(FATAL_ERROR "the check did not say: ${expected}")
endif()
if(NOT output MATCHES "([0-9]+) problem\\(s\\)" OR NOT CMAKE_MATCH_1 EQUAL problems)
  message(FATAL_ERROR "the check counted ${CMAKE_MATCH_1} problem(s), not ${problems}")
endif()
