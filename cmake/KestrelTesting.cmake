# GoogleTest from the sources Debian ships, built with this tree's compiler
# and flags, so that the sanitizer and ARM builds get a matching copy.
set(KESTREL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(NOT EXISTS ${KESTREL_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${KESTREL_GTEST_SOURCE}: run scripts/setup")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${KESTREL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# Environment every test runs with. The device tests' testbed (umockdev)
# preloads its library, which the AddressSanitizer runtime would refuse to
# follow; our code never reads any of this.
set(KESTREL_TEST_ENV "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")

# kestrel_gtest(<name> SOURCES <src>... [LIBS <lib>...] [DEVICE])
#
# A GoogleTest program whose tests ctest runs one process each. DEVICE tests
# run on the simulated board; the ARM build under qemu has no board, so they
# are left out there.
function(kestrel_gtest name)
  cmake_parse_arguments(T "DEVICE" "" "SOURCES;LIBS" ${ARGN})
  if(T_DEVICE AND NOT KESTREL_SIMULATED_BOARD)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock kestrel_test_support ${T_LIBS})
  set(env ${KESTREL_TEST_ENV})
  set(labels unit)
  if(T_DEVICE)
    target_link_libraries(${name} PRIVATE testbed)
    list(APPEND env ${KESTREL_DEVICE_TEST_ENV})
    set(labels device)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 60)
  # The environment is a list, which gtest_discover_tests' PROPERTIES would
  # split into separate properties; it is set on the discovered tests by a
  # script that ctest runs after the discovery.
  set(envfile ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${envfile}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT [==[${env}]==])\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${envfile})
endfunction()

# kestrel_add_export_test(<module target>)
#
# Checks that the module's dynamic symbol table defines exactly the names the
# module declares (HMI and its EXPORTS), in every build, the ARM one included.
function(kestrel_add_export_test target)
  get_target_property(exports ${target} KESTREL_EXPORTS)
  add_test(NAME exports.${target}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DFILE=$<TARGET_FILE:${target}>
            "-DEXPECTED=${exports}" -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
  set_tests_properties(exports.${target} PROPERTIES LABELS unit)
endfunction()

# kestrel_add_import_test(<target>)
#
# Board build: checks that the module or program needs at run time only what
# the board's platform exports (data/android-19/arm-exports.txt), with the
# GNU toolchain's own names taken as their board counterparts
# (data/android-19/gnu-counterparts.txt). See cmake/CheckImports.cmake.
function(kestrel_add_import_test target)
  add_test(NAME imports.${target}
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DFILE=$<TARGET_FILE:${target}>
            -DEXPORTS=${PROJECT_SOURCE_DIR}/data/android-19/arm-exports.txt
            -DCOUNTERPARTS=${PROJECT_SOURCE_DIR}/data/android-19/gnu-counterparts.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckImports.cmake)
  set_tests_properties(imports.${target} PROPERTIES LABELS unit)
endfunction()

# The platform's C++ headers as a stage (written by tests/platform), and the
# compiler that checks sources against them.
set(KESTREL_CXX_STAGE ${CMAKE_BINARY_DIR}/cxx-stage)
find_program(KESTREL_CLANGXX clang++)
if(NOT KESTREL_CLANGXX)
  message(FATAL_ERROR "clang++ not found (it checks the platform's C++): run scripts/setup")
endif()

# kestrel_add_platform_cxx_test(<name> SOURCES <src>... [INCLUDES <dir>...]
#                               [FLAGS <flag>...])
#
# The test cxx11.<name>: each source compiles as the platform's 4.4 tree
# compiles it, C++11 with GNU extensions against only the platform's C++
# headers, and holds nothing GCC 4.7 lacks (cmake/CheckPlatformCxx.cmake).
# FLAGS are the makefile's; the check compiles with clang, for the build's
# target (the board's in the board build).
function(kestrel_add_platform_cxx_test name)
  cmake_parse_arguments(C "" "" "SOURCES;INCLUDES;FLAGS" ${ARGN})
  set(target_flags "")
  if(CMAKE_CROSSCOMPILING)
    separate_arguments(target_flags UNIX_COMMAND "--target=${KESTREL_TARGET_TRIPLE} ${KESTREL_ARM_FLAGS}")
  endif()
  add_test(NAME cxx11.${name}
    COMMAND ${CMAKE_COMMAND} -DCLANG=${KESTREL_CLANGXX} -DSTAGE=${KESTREL_CXX_STAGE}
            -DROOT=${PROJECT_SOURCE_DIR} "-DSOURCES=${C_SOURCES}" "-DINCLUDES=${C_INCLUDES}"
            "-DFLAGS=${C_FLAGS}" "-DTARGET_FLAGS=${target_flags}"
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckPlatformCxx.cmake)
  set_tests_properties(cxx11.${name} PROPERTIES LABELS unit)
endfunction()
