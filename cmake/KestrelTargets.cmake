# Helpers that give every deliverable the same shape.

# True when the tests that need the simulated board (umockdev) can run: the
# host and sanitizer builds; not the ARM build under qemu.
if(CMAKE_CROSSCOMPILING)
  set(KESTREL_SIMULATED_BOARD OFF)
else()
  set(KESTREL_SIMULATED_BOARD ON)
endif()

# Deliverables built for the board carry their own C++ runtime: the platform
# ships none that our compiler's code could use.
function(_kestrel_board_runtime target)
  if(CMAKE_CROSSCOMPILING)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# kestrel_module(<target> ID <id> SOURCES <src>... EXPORTS <name>...)
#
# A hardware module "<id>.kestrelm.so" in system/lib/hw. It exports exactly
# HMI and the EXPORTS names (a version script hides everything else), and
# imports the platform calls from the stand-in, found through its run path.
function(kestrel_module target)
  cmake_parse_arguments(M "" "ID" "SOURCES;EXPORTS" ${ARGN})
  set(exports HMI ${M_EXPORTS})
  list(SORT exports)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  list(JOIN exports ";\n    " body)
  file(WRITE ${script} "{\n  global:\n    ${body};\n  local:\n    *;\n};\n")
  add_library(${target} SHARED ${M_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${M_ID}.kestrelm" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${KESTREL_SYSTEM_DIR}/lib/hw
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/.."
    LINK_DEPENDS ${script}
    KESTREL_EXPORTS "${exports}")
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  if(KESTREL_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  target_link_libraries(${target} PRIVATE kestrel_host standin)
  _kestrel_board_runtime(${target})
  install(TARGETS ${target} LIBRARY DESTINATION system/lib/hw)
  if(KESTREL_TESTS)
    kestrel_add_export_test(${target})
  endif()
endfunction()

# kestrel_tool(<target> SOURCES <src>...)
#
# A program in system/bin that links the system library only.
function(kestrel_tool target)
  cmake_parse_arguments(T "" "" "SOURCES" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTREL_SYSTEM_DIR}/bin)
  target_link_libraries(${target} PRIVATE kestrel_host)
  _kestrel_board_runtime(${target})
  install(TARGETS ${target} RUNTIME DESTINATION system/bin)
endfunction()
