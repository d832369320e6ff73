# cmake -DCLANG=<clang++> -DSTAGE=<dir> -DROOT=<source tree> -DSOURCES=<src;...>
#       [-DINCLUDES=<dir;...>] [-DFLAGS=<flag;...>] [-DTARGET_FLAGS=<flag;...>]
#       -P CheckPlatformCxx.cmake
#
# Fails unless each of SOURCES compiles as the platform's 4.4 tree would
# compile it: C++11 with GNU extensions, against a stage (STAGE) that offers
# only the platform's C++ header names (data/android-19/cxx-headers.txt),
# with clang's warnings for what later standards added as errors, with the
# makefile's FLAGS and INCLUDES and for the build's target (TARGET_FLAGS).
# Then a short lint of each source and of the tree's headers it includes, for
# what GCC 4.7, the tree's default compiler, lacks although clang accepts it
# as C++11: alignas, thread_local, the [[...]] attribute syntax,
# ref-qualified member functions and inheriting constructors. Every problem
# is named with its file, its line and the rule.
cmake_minimum_required(VERSION 3.25)
foreach(var CLANG STAGE ROOT SOURCES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckPlatformCxx.cmake: ${var} not given")
  endif()
endforeach()

# clang's diagnostics for C++ beyond C++11, as errors. No -Wpedantic: the
# platform's own records use anonymous structs and unions, as ours do.
set(newer_standards -Werror=c++14-extensions -Werror=c++17-extensions
    -Werror=c++20-extensions -Werror=c++2b-extensions)

# The lint's rules: a name, the pattern of one line (comments and literals
# blanked, see below) and why it is refused.
set(word_start "(^|[^A-Za-z0-9_])")
set(word_end "([^A-Za-z0-9_]|$)")
string(ASCII 1 SC)  # stands for ';' while a line is a list element
string(ASCII 2 LB)  # '['
string(ASCII 3 RB)  # ']'
string(ASCII 4 BS)  # '\', which would escape the ';' that ends a line
set(rules alignas thread_local attribute ref_qualifier)
set(alignas_pattern "${word_start}alignas${word_end}")
set(alignas_why "alignas: GCC 4.7 has none; use __attribute__((aligned(N)))")
set(thread_local_pattern "${word_start}thread_local${word_end}")
set(thread_local_why
    "thread_local: GCC 4.7 has none, and the board's dynamic linker sets up no thread-local storage")
set(attribute_pattern "${LB}[ \t]*${LB}")
set(attribute_why "[[...]] attribute: GCC 4.7 has no such syntax; use __attribute__((...))")
set(ref_qualifier_pattern
    "\\)[ \t]*(const[ \t]*)?(volatile[ \t]*)?&&?[ \t]*(${SC}|{|override${word_end}|final${word_end}|noexcept${word_end}|->|=[ \t]*(default|delete|0)${word_end})")
set(ref_qualifier_why "ref-qualified member function: GCC 4.7 has none")
# Inheriting constructors: using Base::Base; (the two names compared below).
set(inheriting_pattern
    "${word_start}using[ \t]+([A-Za-z_][A-Za-z0-9_:]*::)?([A-Za-z_][A-Za-z0-9_]*)(<[^${SC}]*>)?[ \t]*::[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*${SC}")
set(inheriting_why "inheriting constructor: GCC 4.7 has none")

set(problems 0)
macro(problem text)
  message(NOTICE "${text}")
  math(EXPR problems "${problems} + 1")
endmacro()

# Lints one file. Comments and string and character literals are blanked
# first, line by line, so that only code is judged.
function(lint file)
  file(RELATIVE_PATH name "${ROOT}" "${file}")
  file(READ "${file}" text)
  string(REPLACE "\\" "${BS}" text "${text}")
  string(REPLACE ";" "${SC}" text "${text}")
  string(REPLACE "[" "${LB}" text "${text}")
  string(REPLACE "]" "${RB}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  set(in_comment OFF)
  set(found 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(in_comment)
      string(FIND "${line}" "*/" end)
      if(end LESS 0)
        continue()
      endif()
      math(EXPR end "${end} + 2")
      string(SUBSTRING "${line}" ${end} -1 line)
      set(in_comment OFF)
    endif()
    # At each place the leftmost form wins, so a quote inside a comment or a
    # comment marker inside a literal is taken for what it is.
    string(REGEX REPLACE
      "\"([^\"${BS}]|${BS}.)*\"|'([^'${BS}]|${BS}.)*'|//.*$|/\\*([^*]|\\*+[^*/])*\\*+/" " "
      line "${line}")
    string(FIND "${line}" "/*" start)
    if(start GREATER_EQUAL 0)
      string(SUBSTRING "${line}" 0 ${start} line)
      set(in_comment ON)
    endif()
    foreach(rule IN LISTS rules)
      if(line MATCHES "${${rule}_pattern}")
        message(NOTICE "${name}:${number}: ${${rule}_why}")
        math(EXPR found "${found} + 1")
      endif()
    endforeach()
    if(line MATCHES "${inheriting_pattern}" AND CMAKE_MATCH_3 STREQUAL CMAKE_MATCH_5)
      message(NOTICE "${name}:${number}: ${inheriting_why}")
      math(EXPR found "${found} + 1")
    endif()
  endforeach()
  set(lint_found ${found} PARENT_SCOPE)
endfunction()

set(include_flags "")
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags "-I${dir}")
endforeach()
string(MD5 run "${SOURCES}")
set(depfile "${CMAKE_CURRENT_BINARY_DIR}/platform-cxx-${run}.d")
set(linted "")
foreach(source IN LISTS SOURCES)
  get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${ROOT}")
  file(RELATIVE_PATH name "${ROOT}" "${source}")
  # The makefile's flags first; the standard and the stage last, so that
  # they are what counts.
  execute_process(
    COMMAND ${CLANG} -fsyntax-only ${TARGET_FLAGS} ${FLAGS} ${include_flags}
            -std=gnu++11 -nostdinc++ -isystem ${STAGE} ${newer_standards}
            -fno-color-diagnostics -MD -MF ${depfile} ${name}
    WORKING_DIRECTORY "${ROOT}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REPLACE "${ROOT}/" "" out "${out}")
  if(NOT rc EQUAL 0)
    # A missing header: say which rule that is.
    string(REGEX MATCHALL "[^\n]*:[0-9]+:[0-9]+: fatal error: '[^'./]+' file not found" missing "${out}")
    foreach(m IN LISTS missing)
      string(REGEX REPLACE "^(.*:[0-9]+):[0-9]+: fatal error: '([^']+)'.*$"
             "\\1: includes <\\2>, which is not among the platform's C++ headers (data/android-19/cxx-headers.txt)"
             m "${m}")
      problem("${m}")
    endforeach()
    problem("${name}: does not compile as gnu++11 against the platform's C++ headers:\n${out}")
    set(deps "${source}")
  else()
    if(NOT out STREQUAL "")
      message(NOTICE "${out}")
    endif()
    file(READ "${depfile}" deps)
    string(REGEX REPLACE "\\\\\n" " " deps "${deps}")
    string(REGEX REPLACE "^[^:]*: *" "" deps "${deps}")
    string(STRIP "${deps}" deps)
    separate_arguments(deps UNIX_COMMAND "${deps}")
  endif()
  # The source and the tree's own headers it includes, each once.
  foreach(dep IN LISTS deps)
    get_filename_component(dep "${dep}" ABSOLUTE BASE_DIR "${ROOT}")
    string(FIND "${dep}" "${ROOT}/" in_tree)
    string(FIND "${dep}" "${STAGE}/" in_stage)
    if(NOT in_tree EQUAL 0 OR in_stage EQUAL 0 OR dep IN_LIST linted)
      continue()
    endif()
    list(APPEND linted "${dep}")
    lint("${dep}")
    math(EXPR problems "${problems} + ${lint_found}")
  endforeach()
endforeach()
file(REMOVE "${depfile}")

if(problems GREATER 0)
  message(FATAL_ERROR "${problems} problem(s): not C++11 as the platform's 4.4 tree compiles it")
endif()
list(LENGTH SOURCES count)
message(STATUS "${count} source(s) compile as gnu++11 against the platform's C++ headers")
