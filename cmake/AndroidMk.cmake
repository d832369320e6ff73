# Reads the in-tree build files (Android.mk) as the platform's build reads
# the few forms this tree's makefiles use. Included by the checks that
# compare them with CMake (CheckAndroidMk.cmake) and that compile their
# sources against the platform's C++ headers (tests/platform).
#
#   android_mk_read(<root>)   reads <root>/Android.mk and what it includes
#
# and then, as global properties:
#   android_mk_modules                the modules, in the order built
#   android_mk_<m>_file               the makefile that builds module <m>
#   android_mk_<m>_kind               SHARED_LIBRARY, EXECUTABLE or STATIC_LIBRARY
#   android_mk_<m>_sources            its LOCAL_SRC_FILES, absolute
#   android_mk_<m>_<VAR>              its LOCAL_<VAR>, a list, for each VAR of
#                                     _ANDROID_MK_BLOCK_VARS (C_INCLUDES absolute)
#
#   android_mk_module_sources(<m> <out>)   <m>'s sources and those of the
#                                          static libraries it takes in

# The LOCAL_ variables of a module block that the checks read.
set(_ANDROID_MK_BLOCK_VARS MODULE_PATH MODULE_TAGS SHARED_LIBRARIES STATIC_LIBRARIES
    WHOLE_STATIC_LIBRARIES LDFLAGS C_INCLUDES CFLAGS CPPFLAGS)

# Values are expanded as they are read: $(call my-dir) is the directory of
# the makefile; LOCAL_PATH and KESTRELM_PATH their values.
function(_android_mk_expand text dir out)
  string(REPLACE "$(call my-dir)" "${dir}" text "${text}")
  foreach(var LOCAL_PATH KESTRELM_PATH)
    get_property(value GLOBAL PROPERTY _android_mk_var_${var})
    string(REPLACE "$(${var})" "${value}" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The block from $(CLEAR_VARS) to this $(BUILD_<kind>) include, recorded.
function(_android_mk_end_block file kind)
  get_property(in_block GLOBAL PROPERTY _android_mk_in_block)
  if(NOT in_block)
    message(FATAL_ERROR "${file}: $(BUILD_${kind}) without $(CLEAR_VARS) before it")
  endif()
  set_property(GLOBAL PROPERTY _android_mk_in_block OFF)
  get_property(module GLOBAL PROPERTY _android_mk_var_LOCAL_MODULE)
  string(STRIP "${module}" module)
  if(module STREQUAL "")
    message(FATAL_ERROR "${file}: a module without LOCAL_MODULE")
  endif()
  get_property(local_path GLOBAL PROPERTY _android_mk_var_LOCAL_PATH)
  set_property(GLOBAL APPEND PROPERTY android_mk_modules ${module})
  set_property(GLOBAL PROPERTY android_mk_${module}_file "${file}")
  set_property(GLOBAL PROPERTY android_mk_${module}_kind ${kind})
  get_property(srcs GLOBAL PROPERTY _android_mk_var_LOCAL_SRC_FILES)
  separate_arguments(srcs UNIX_COMMAND "${srcs}")
  set(sources "")
  foreach(src IN LISTS srcs)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${local_path}")
    list(APPEND sources "${src}")
  endforeach()
  set_property(GLOBAL PROPERTY android_mk_${module}_sources "${sources}")
  foreach(var IN LISTS _ANDROID_MK_BLOCK_VARS)
    get_property(value GLOBAL PROPERTY _android_mk_var_LOCAL_${var})
    separate_arguments(value UNIX_COMMAND "${value}")
    if(var STREQUAL "C_INCLUDES")
      set(dirs "")
      foreach(dir IN LISTS value)
        get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${local_path}")
        list(APPEND dirs "${dir}")
      endforeach()
      set(value "${dirs}")
    endif()
    set_property(GLOBAL PROPERTY android_mk_${module}_${var} "${value}")
  endforeach()
endfunction()

# Reads one makefile: assignments, blocks from $(CLEAR_VARS) to a
# $(BUILD_...) include, and includes of further makefiles.
function(_android_mk_read_file file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file}: no such makefile")
  endif()
  set_property(GLOBAL APPEND PROPERTY android_mk_files "${file}")
  get_filename_component(dir "${file}" DIRECTORY)
  file(READ "${file}" text)
  string(REGEX REPLACE "\\\\\n" " " text "${text}")
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    elseif(line STREQUAL "include $(CLEAR_VARS)")
      foreach(var MODULE SRC_FILES ${_ANDROID_MK_BLOCK_VARS})
        set_property(GLOBAL PROPERTY _android_mk_var_LOCAL_${var} "")
      endforeach()
      set_property(GLOBAL PROPERTY _android_mk_in_block ON)
    elseif(line MATCHES "^include \\$\\(BUILD_(SHARED_LIBRARY|EXECUTABLE|STATIC_LIBRARY)\\)$")
      _android_mk_end_block("${file}" ${CMAKE_MATCH_1})
    elseif(line MATCHES "^include (.+)$")
      _android_mk_expand("${CMAKE_MATCH_1}" "${dir}" included)
      if(included MATCHES "\\$\\(")
        message(FATAL_ERROR "${file}: cannot follow 'include ${CMAKE_MATCH_1}'")
      endif()
      _android_mk_read_file("${included}")
    elseif(line MATCHES "^([A-Za-z_]+) *(:=|\\+=|=) *(.*)$")
      set(var ${CMAKE_MATCH_1})
      set(op "${CMAKE_MATCH_2}")
      _android_mk_expand("${CMAKE_MATCH_3}" "${dir}" value)
      if(op STREQUAL "+=")
        get_property(old GLOBAL PROPERTY _android_mk_var_${var})
        set(value "${old} ${value}")
      endif()
      set_property(GLOBAL PROPERTY _android_mk_var_${var} "${value}")
    else()
      message(FATAL_ERROR "${file}: cannot read '${line}'")
    endif()
  endforeach()
endfunction()

function(android_mk_read root)
  set_property(GLOBAL PROPERTY android_mk_modules "")
  set_property(GLOBAL PROPERTY android_mk_files "")
  _android_mk_read_file("${root}/Android.mk")
endfunction()

function(android_mk_module_sources module out)
  get_property(sources GLOBAL PROPERTY android_mk_${module}_sources)
  get_property(whole GLOBAL PROPERTY android_mk_${module}_WHOLE_STATIC_LIBRARIES)
  get_property(partial GLOBAL PROPERTY android_mk_${module}_STATIC_LIBRARIES)
  foreach(lib IN LISTS whole partial)
    get_property(kind GLOBAL PROPERTY android_mk_${lib}_kind)
    if(NOT kind STREQUAL "STATIC_LIBRARY")
      message(FATAL_ERROR "${module} takes in ${lib}, which no makefile here builds as a static library")
    endif()
    android_mk_module_sources(${lib} lib_sources)
    list(APPEND sources ${lib_sources})
  endforeach()
  set(${out} "${sources}" PARENT_SCOPE)
endfunction()
