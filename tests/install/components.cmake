# The install components, each staged on its own as a board image or an SDK
# would take it: runtime holds exactly the shared library and the tools
# (nothing that needs the C++ runtime), simulator kvid-vfb and its preload
# library, development the rest; together they are the whole install, and
# no file is in two of them.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DLIBDIR=... -DBINDIR=... -DINCLUDEDIR=... -DMANDIR=...
#         -DVERSION=... -DSOVERSION=... -DSOURCE_DIR=... -P components.cmake
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "install components: ${text}")
endfunction()

# The files (and links) a component installs, relative to its prefix.
function(stage component out)
  set(dir ${WORK_DIR}/${component})
  if(component STREQUAL "all")
    set(which)
  else()
    set(which --component ${component})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} ${which} --prefix ${dir}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0")
    fail("cmake --install ${which} gave ${rc}: ${err}")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
stage(runtime runtime)
stage(development development)
stage(simulator simulator)
stage(all all)

set(tools kvid-text kvid-show kvid-shot kvid-reset)
if(VNC)
  list(APPEND tools kvid-vnc)  # built only with libvncserver
endif()
set(want ${LIBDIR}/libkvid.so.${VERSION} ${LIBDIR}/libkvid.so.${SOVERSION})
foreach(tool ${tools})
  list(APPEND want ${BINDIR}/${tool} ${MANDIR}/man1/${tool}.1)
endforeach()
list(SORT want)
if(NOT runtime STREQUAL want)
  fail("runtime installs [${runtime}], not [${want}]")
endif()

set(want ${BINDIR}/kvid-vfb ${LIBDIR}/libkvid-vfb.so ${MANDIR}/man1/kvid-vfb.1)
list(SORT want)
if(NOT simulator STREQUAL want)
  fail("simulator installs [${simulator}], not [${want}]")
endif()

# Development: the header, the link, the static library, both package
# descriptions and every library page of the source tree.
file(GLOB pages RELATIVE ${SOURCE_DIR}/man ${SOURCE_DIR}/man/*.3)
set(want ${LIBDIR}/libkvid.so ${LIBDIR}/libkvid.a ${LIBDIR}/pkgconfig/kvid.pc ${LIBDIR}/cmake/kvid/kvidConfig.cmake)
file(GLOB headers RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/*.h)
foreach(header ${headers})
  list(APPEND want ${INCLUDEDIR}/${header})
endforeach()
foreach(page ${pages})
  list(APPEND want ${MANDIR}/man3/${page})
endforeach()
foreach(f ${want})
  if(NOT f IN_LIST development)
    fail("development lacks ${f}: [${development}]")
  endif()
endforeach()

set(union ${runtime} ${development} ${simulator})
set(distinct ${union})
list(REMOVE_DUPLICATES distinct)
list(LENGTH union n_union)
list(LENGTH distinct n_distinct)
if(NOT n_union EQUAL n_distinct)
  fail("a file is in two components: [${runtime}] [${development}] [${simulator}]")
endif()
list(SORT distinct)
if(NOT distinct STREQUAL all)
  set(outside ${all})
  list(REMOVE_ITEM outside ${distinct})
  fail("installed outside the three components: [${outside}]")
endif()

# A board image without the simulator carries no C++ runtime.
find_program(READELF NAMES readelf)
if(READELF)
  foreach(f ${runtime})
    if(IS_SYMLINK ${WORK_DIR}/runtime/${f} OR NOT f MATCHES "^${BINDIR}/|\\.so")
      continue()
    endif()
    execute_process(COMMAND ${READELF} -d ${WORK_DIR}/runtime/${f} OUTPUT_VARIABLE dynamic ERROR_QUIET)
    if(dynamic MATCHES "libstdc\\+\\+|libgcc_s")
      fail("${f} of the runtime component needs the C++ runtime:\n${dynamic}")
    endif()
  endforeach()
endif()
list(LENGTH all n)
message("install components: runtime ${runtime}; simulator ${simulator}; ${n} files in all")
