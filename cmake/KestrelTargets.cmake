# Helpers that give every deliverable the same shape.

# True when the tests that need the simulated board (umockdev) can run: the
# host and sanitizer builds; not the ARM build under qemu.
if(CMAKE_CROSSCOMPILING)
  set(KESTREL_SIMULATED_BOARD OFF)
else()
  set(KESTREL_SIMULATED_BOARD ON)
endif()

# The board build proper: 32-bit ARM without a sanitizer. Its deliverables are
# checked against what the board's platform exports (tests/platform).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm" AND KESTREL_SANITIZE STREQUAL "")
  set(KESTREL_BOARD_BUILD ON)
else()
  set(KESTREL_BOARD_BUILD OFF)
endif()

# Programs of the board tree that keep the C++ standard library (kestrel-hal,
# a development tool that does not run on the board itself) carry it
# statically, as a self-contained ARM program.
function(_kestrel_board_runtime target)
  if(CMAKE_CROSSCOMPILING)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# kestrel_deliverable_code(<target>)
#
# Code that goes into a deliverable (its own target, or a library of its
# units) is built as the platform's tree builds it: C++11 with GNU
# extensions (-std=gnu++11, what the Android.mk files ask for; the 4.4
# tree's compilers go no further), without exceptions and without run-time
# type information, which the board has no C++ runtime to support. The
# rest of this tree (tests, the simulated board, kestrel-hal) is C++17.
function(kestrel_deliverable_code target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS ON)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# kestrel_deliverable_objects(<target> <source>...)
#
# Deliverable sources compiled into a test, fuzz target or benchmark that
# links <target>: an object library built as deliverable code, so that what
# is tested is what ships. Its includes are the tree's, as the deliverables'.
function(kestrel_deliverable_objects target)
  add_library(${target} OBJECT ${ARGN})
  kestrel_deliverable_code(${target})
  target_link_libraries(${target} PUBLIC kestrel_host)
endfunction()

# kestrel_board_shape(<target>)
#
# What every module and tool shares: compiled as deliverable code, with the
# language support calls of its own (common/cxx_support.cpp), and linked
# against the C library and the compiler's static helper library only: no C++
# runtime, static or shared. A sanitizer build keeps the default libraries,
# which its runtime needs. For the board, the dynamic symbols also get the
# classic hash table, the only one the board's dynamic linker reads.
function(kestrel_board_shape target)
  kestrel_deliverable_code(${target})
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/common/cxx_support.cpp)
  target_link_libraries(${target} PRIVATE kestrel_host)
  if(KESTREL_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -nodefaultlibs)
    target_link_libraries(${target} PRIVATE c gcc)
  endif()
  if(CMAKE_CROSSCOMPILING)
    target_link_options(${target} PRIVATE -Wl,--hash-style=both)
  endif()
endfunction()

# All five deliverables, as one target to build (the fuzz build, this tree's
# clang build, builds them with its fuzz targets).
add_custom_target(deliverables)

# A deliverable: shaped for the board, installed in <install_dir>, listed
# for the in-tree build's check, and checked against the board's exports.
function(_kestrel_deliverable target install_dir)
  kestrel_board_shape(${target})
  set_target_properties(${target} PROPERTIES KESTREL_INSTALL_DIR ${install_dir})
  set_property(GLOBAL APPEND PROPERTY KESTREL_DELIVERABLES ${target})
  add_dependencies(deliverables ${target})
  if(KESTREL_TESTS AND KESTREL_BOARD_BUILD)
    kestrel_add_import_test(${target})
  endif()
endfunction()

# The global names of a version script, sorted, into <out>.
function(_kestrel_version_script_names script out)
  file(READ ${script} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  if(NOT text MATCHES "global:([^:]*)local:")
    message(FATAL_ERROR "${script}: no global: and local: parts")
  endif()
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${CMAKE_MATCH_1}")
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# kestrel_module(<target> ID <id> SOURCES <src>... EXPORTS <name>...)
#
# A hardware module "<id>.kestrelm.so" in system/lib/hw. It exports exactly
# HMI and the EXPORTS names: its version script, exports.map beside its
# sources, lists them and hides everything else. The platform libraries it
# imports from are linked by their platform names (log, cutils), which here
# are the stand-in's, found through its run path.
function(kestrel_module target)
  cmake_parse_arguments(M "" "ID" "SOURCES;EXPORTS" ${ARGN})
  set(exports HMI ${M_EXPORTS})
  list(SORT exports)
  # The version script beside the sources, which the in-tree build
  # (Android.mk) links with too, must export the same names.
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  _kestrel_version_script_names(${script} listed)
  if(NOT listed STREQUAL exports)
    message(FATAL_ERROR "${script} exports\n  ${listed}\nbut ${target} declares\n  ${exports}")
  endif()
  add_library(${target} SHARED ${M_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${M_ID}.kestrelm" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${KESTREL_SYSTEM_DIR}/lib/hw
    BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/.."
    LINK_DEPENDS ${script}
    KESTREL_EXPORTS "${exports}"
    KESTREL_VERSION_SCRIPT ${script})
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  if(KESTREL_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  set(dir system/lib/hw)
  _kestrel_deliverable(${target} ${dir})
  install(TARGETS ${target} LIBRARY DESTINATION ${dir})
  if(KESTREL_TESTS)
    kestrel_add_export_test(${target})
  endif()
endfunction()

# kestrel_tool(<target> SOURCES <src>...)
#
# A program in system/bin that links the C library only.
function(kestrel_tool target)
  cmake_parse_arguments(T "" "" "SOURCES" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTREL_SYSTEM_DIR}/bin)
  set(dir system/bin)
  _kestrel_deliverable(${target} ${dir})
  install(TARGETS ${target} RUNTIME DESTINATION ${dir})
endfunction()

# kestrel_check_deliverable_standard()
#
# Called once every target exists: fails the configuration when a target
# compiles a source of the in-tree build (Android.mk) other than as the
# deliverables do (kestrel_deliverable_code), so that no test, fuzz target
# or benchmark checks a build of a deliverable's code that does not ship.
function(kestrel_check_deliverable_standard)
  include(${PROJECT_SOURCE_DIR}/cmake/AndroidMk.cmake)
  android_mk_read(${PROJECT_SOURCE_DIR})
  get_property(makefiles GLOBAL PROPERTY android_mk_files)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${makefiles})
  get_property(modules GLOBAL PROPERTY android_mk_modules)
  set(shipped "")
  foreach(module IN LISTS modules)
    get_property(sources GLOBAL PROPERTY android_mk_${module}_sources)
    list(APPEND shipped ${sources})
  endforeach()
  set(problems "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      if(NOT sources)
        continue()
      endif()
      get_target_property(source_dir ${target} SOURCE_DIR)
      get_target_property(standard ${target} CXX_STANDARD)
      get_target_property(extensions ${target} CXX_EXTENSIONS)
      if(NOT standard)
        set(standard ${CMAKE_CXX_STANDARD})
      endif()
      foreach(src IN LISTS sources)
        get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${source_dir}")
        if(src IN_LIST shipped AND NOT (standard EQUAL 11 AND extensions))
          file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${src})
          list(APPEND problems "${target} compiles ${name} as C++${standard}")
        endif()
      endforeach()
    endforeach()
  endwhile()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Deliverable sources built unlike the deliverables (gnu++11; "
                        "use kestrel_deliverable_code or kestrel_deliverable_objects):\n  ${text}")
  endif()
endfunction()
