# Compiler flags, sanitizers and ccache.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # A clone in another folder reuses what a build of the same sources put in
  # the cache: ccache rewrites paths under the source root to relative ones,
  # and the source root is mapped to "." in debug information, in the working
  # directory ccache hashes and in expanded file names, so an object is the
  # same bytes whichever folder it was built in. Objects built with a
  # precompiled header are cached by what the header was made from (its
  # ".sum" file, see PrecompiledHeaders.cmake), not by its bytes, which name
  # its folder.
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_PCH_EXTSUM=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(XELRT_SANITIZE_ADDRESS AND XELRT_SANITIZE_THREAD)
  message(FATAL_ERROR "ASan and TSan cannot be combined; pick one")
endif()
if(XELRT_SANITIZE_ADDRESS)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(XELRT_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# LLVM's linker beside clang links several times faster than the system's.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  get_filename_component(compiler_dir "${CMAKE_CXX_COMPILER}" REALPATH)
  get_filename_component(compiler_dir "${compiler_dir}" DIRECTORY)
  if(EXISTS "${compiler_dir}/ld.lld")
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Keep shared libraries honest: every symbol they use must be resolved at link time.
if(NOT XELRT_SANITIZE_ADDRESS AND NOT XELRT_SANITIZE_THREAD)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl,--no-undefined>)
endif()

# clang checks the lock annotations (runtime/ThreadSafety.h) and fails the
# build on a broken one; g++ has no such analysis.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()

# Debug information: line tables by default (backtraces, sanitizer reports and
# profiles name file and line), which costs far less to compile and link than
# full information; -DXELRT_DEBUG_INFO=full gives variables and types to a
# debugger.
set(XELRT_DEBUG_INFO lines CACHE STRING "Debug information: lines or full")
set_property(CACHE XELRT_DEBUG_INFO PROPERTY STRINGS lines full)
if(XELRT_DEBUG_INFO STREQUAL "lines")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(line_tables -gline-tables-only)
  else()
    set(line_tables -g1)
  endif()
  foreach(lang C CXX)
    foreach(config RELWITHDEBINFO DEBUG)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1${line_tables}\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
elseif(NOT XELRT_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "XELRT_DEBUG_INFO must be lines or full, not ${XELRT_DEBUG_INFO}")
endif()
