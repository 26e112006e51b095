# Compiler flags, sanitizers and ccache.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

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

# Keep shared libraries honest: every symbol they use must be resolved at link time.
if(NOT XELRT_SANITIZE_ADDRESS AND NOT XELRT_SANITIZE_THREAD)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>:-Wl,--no-undefined>)
endif()

# clang checks the lock annotations (runtime/ThreadSafety.h) and fails the
# build on a broken one; g++ has no such analysis.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
