# libkvid.so exports exactly the C names that kvid.h declares: its functions
# and extern variables, nothing of the library's internals.
#   cmake -DNM=... -DLIBRARY=... -DHEADER=... -P exports.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/header_names.cmake)
header_names(${HEADER})
set(declared ${HEADER_NAMES})

library_names(${NM} ${LIBRARY})
set(exported ${LIBRARY_NAMES})

set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
if(extra OR missing)
  message(FATAL_ERROR "exports: libkvid.so exports names kvid.h does not declare: [${extra}]; "
                      "kvid.h declares names libkvid.so does not export: [${missing}]")
endif()
list(LENGTH exported n)
message("exports: libkvid.so exports the ${n} names of kvid.h and nothing else")
