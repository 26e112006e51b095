# Fails when libXELRT.so exports a defined symbol other than the XEL_RT_
# functions, the Q:: entry points (with their vtables and type info), zstd's
# interface and the thread-creation hook.
execute_process(COMMAND nm -D --defined-only -C ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(bad "")
set(count 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
  math(EXPR count "${count} + 1")
  if(name MATCHES "^(XEL_RT_|Q::|(vtable|typeinfo|typeinfo name|VTT|construction vtable for .*) for Q::|_init$|_fini$)")
    continue()
  endif()
  # zstd's public interface is exported unchanged.
  if(name MATCHES "^ZSTD_")
    continue()
  endif()
  # So is crash reporting's thread-creation hook, and nothing else of libc's.
  if(name MATCHES "^pthread_create(@@?[A-Z_0-9.]+)?$")
    continue()
  endif()
  string(APPEND bad "  ${name}\n")
endforeach()
if(NOT bad STREQUAL "")
  message(FATAL_ERROR "unexpected exported symbols:\n${bad}")
endif()
message(STATUS "${count} exported symbols, all entry points")
