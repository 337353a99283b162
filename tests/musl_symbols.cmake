# Every C library function libkvid.so calls is one musl's C library defines
# too, so that the library builds for musl-based boards: no glibc-only call.
# Skipped (ctest matches "skipped:") without musl's libc.a for the target.
#   cmake -DNM=... -DLIBRARY=... -DMUSL_LIBC=... [-DOTHER_LIBRARIES=a.so|b.so] -P musl_symbols.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${MUSL_LIBC}")
  message("musl_symbols: skipped: no musl C library at ${MUSL_LIBC} (apt-get install musl-dev)")
  return()
endif()

function(symbols out)
  execute_process(COMMAND ${NM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "musl_symbols: ${NM} ${ARGN} failed")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Undefined references only; weak ones (the C++ runtime's optional hooks)
# need no definition.
symbols(lines -D --undefined-only -P ${LIBRARY})
set(needed)
foreach(line ${lines})
  if(NOT line MATCHES "^([^ @]+)(@[^ ]*)? U")
    continue()
  endif()
  set(name ${CMAKE_MATCH_1})
  # A sanitizer's instrumentation calls its own runtime; the optional
  # libraries (zlib, FreeType) bring their own functions.
  if(NOT name MATCHES "^__(odr_)?(asan|ubsan|sanitizer|lsan)" AND NOT name MATCHES "^(FT_|gz|inflate|deflate)")
    list(APPEND needed ${name})
  endif()
endforeach()
list(LENGTH needed count)
if(count LESS 20)
  message(FATAL_ERROR "musl_symbols: only ${count} undefined names in ${LIBRARY}")
endif()

symbols(lines --defined-only -g -P ${MUSL_LIBC})
set(defined)
foreach(line ${lines})
  if(line MATCHES "^([^ ]+) [TtWwDdBbRrVvi] ")
    list(APPEND defined ${CMAKE_MATCH_1})
  endif()
endforeach()
# What the other libraries it links (OTHER_LIBRARIES, "|" between them:
# libpng, libjpeg) define is theirs, whatever the C library.
string(REPLACE "|" ";" others "${OTHER_LIBRARIES}")
foreach(other ${others})
  symbols(lines -D --defined-only -P ${other})
  foreach(line ${lines})
    if(line MATCHES "^([^ @]+)(@[^ ]*)? [TtWwDdBbRrVvi] ")
      list(APPEND defined ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()

set(missing)
foreach(name ${needed})
  if(name IN_LIST defined)
    continue()
  endif()
  # glibc's headers turn a call to fcntl into fcntl64 under 64-bit file
  # offsets; built against musl's headers the source calls fcntl itself.
  if(name MATCHES "^(.+)64$" AND CMAKE_MATCH_1 IN_LIST defined)
    continue()
  endif()
  list(APPEND missing ${name})
endforeach()
if(missing)
  message(FATAL_ERROR "musl_symbols: libkvid.so calls names musl's C library lacks: [${missing}]")
endif()
message("musl_symbols: the ${count} names libkvid.so calls are all in ${MUSL_LIBC}")
