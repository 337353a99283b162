# Installs the build into a fresh prefix, checks what landed there, builds an
# outside project against it (WAY find_package or pkg_config) with the build's
# own compiler or toolchain file, and runs its programs on a virtual
# framebuffer made by the installed kvid-vfb with the installed preload
# library (through the emulator in a cross build).
#
#   cmake -DWAY=... -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DLIBDIR=...
#         -DBINDIR=... -DINCLUDEDIR=... -DMANDIR=... -DVERSION=... -DSOVERSION=...
#         -DC_COMPILER=... -DGENERATOR=... [-DTOOLCHAIN_FILE=...] [-DEMULATOR="..."]
#         -P run.cmake
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "install test: ${text}")
endfunction()

# Runs a command; fails with its output unless it exits 0. OUT receives stdout.
function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc STREQUAL "0")
    string(JOIN " " cmd ${ARGN})
    fail("`${cmd}` gave ${rc}\n${o}${e}")
  endif()
  set(${out} "${o}" PARENT_SCOPE)
endfunction()

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(_ ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What a board's image or an SDK takes from the tree.
foreach(f ${LIBDIR}/libkvid.so.${VERSION} ${LIBDIR}/libkvid.a ${LIBDIR}/libkvid-vfb.so ${INCLUDEDIR}/kvid.h
    ${BINDIR}/kvid-text ${BINDIR}/kvid-vfb ${BINDIR}/kvid-show ${BINDIR}/kvid-shot ${BINDIR}/kvid-reset
    ${MANDIR}/man1/kvid-text.1 ${MANDIR}/man1/kvid-vfb.1 ${MANDIR}/man1/kvid-show.1 ${MANDIR}/man1/kvid-shot.1
    ${MANDIR}/man1/kvid-reset.1 ${MANDIR}/man3/kvid.3 ${MANDIR}/man3/kvid_init_named.3 ${MANDIR}/man3/bmp_save_as.3
    ${MANDIR}/man3/kvid_found.3 ${MANDIR}/man3/kvid_put_back_found.3
    ${LIBDIR}/pkgconfig/kvid.pc ${LIBDIR}/cmake/kvid/kvidConfig.cmake ${LIBDIR}/cmake/kvid/kvidConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${f})
    fail("${f} is not installed")
  endif()
endforeach()
# The development link, the runtime link named by the SONAME, the file.
foreach(link libkvid.so:libkvid.so.${SOVERSION} libkvid.so.${SOVERSION}:libkvid.so.${VERSION})
  string(REPLACE ":" ";" pair ${link})
  list(GET pair 0 name)
  list(GET pair 1 target)
  file(READ_SYMLINK ${prefix}/${LIBDIR}/${name} got)
  if(NOT got STREQUAL target)
    fail("${name} points to '${got}', not ${target}")
  endif()
endforeach()
find_program(READELF NAMES readelf)
if(READELF)
  run(dynamic ${READELF} -d ${prefix}/${LIBDIR}/libkvid.so.${VERSION})
  if(NOT dynamic MATCHES "Library soname: \\[libkvid\\.so\\.${SOVERSION}\\]")
    fail("libkvid.so has no SONAME libkvid.so.${SOVERSION}:\n${dynamic}")
  endif()
  if(dynamic MATCHES "RPATH|RUNPATH")
    fail("the installed libkvid.so carries a search path:\n${dynamic}")
  endif()
  # What a board must have for the library and the tools: the C library (its
  # loader too) and libm (libpng and libjpeg for PNG and JPEG files, zlib
  # and FreeType for the optional font parts, when built with them), nothing
  # of the compiler's (libgcc_s, libstdc++).
  foreach(f ${LIBDIR}/libkvid.so.${VERSION} ${BINDIR}/kvid-text ${BINDIR}/kvid-show ${BINDIR}/kvid-shot
      ${BINDIR}/kvid-reset)
    run(dynamic ${READELF} -d ${prefix}/${f})
    string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
    foreach(n ${needed})
      if(NOT n MATCHES "\\[(libc\\.so\\.6|libm\\.so\\.6|ld-linux[-a-z0-9_]*\\.so\\.[0-9]|libpng16\\.so\\.16|libjpeg\\.so\\.62|libz\\.so\\.1|libfreetype\\.so\\.6)\\]")
        fail("${f} needs ${n}; a board should need only the C library, libm, libpng, libjpeg, zlib and FreeType")
      endif()
    endforeach()
  endforeach()
endif()

# kvid-vnc is built only with libvncserver.
set(vnc_tools)
set(vnc_pages)
if(VNC)
  set(vnc_tools kvid-vnc)
  set(vnc_pages man1/kvid-vnc.1)
endif()

# The man page of each tool names every option its --help lists.
foreach(tool kvid-vfb kvid-show kvid-shot kvid-reset ${vnc_tools})
  run(help ${emulator} ${prefix}/${BINDIR}/${tool} --help)
  file(READ ${prefix}/${MANDIR}/man1/${tool}.1 page)
  string(REPLACE "\\-" "-" page "${page}")
  string(REGEX MATCHALL "\n  -[-a-z0-9]+" options "${help}")
  list(LENGTH options count)
  if(count LESS 3)
    fail("${tool} --help lists no options:\n${help}")
  endif()
  foreach(o ${options})
    string(STRIP "${o}" o)
    if(NOT page MATCHES "\\.B[IR]? ${o}[ \n]")
      fail("the man page of ${tool} does not describe ${o}")
    endif()
  endforeach()
endforeach()

# Every page formats without a warning.
find_program(GROFF NAMES groff)
if(GROFF)
  # The link pages (".so man3/PAGE.3", one per name) format from the
  # manual's own directory, as man does it.
  file(GLOB library_pages RELATIVE ${prefix}/${MANDIR} ${prefix}/${MANDIR}/man3/*.3)
  foreach(page man1/kvid-text.1 man1/kvid-vfb.1 man1/kvid-show.1 man1/kvid-shot.1 man1/kvid-reset.1 ${library_pages}
      ${vnc_pages})
    execute_process(COMMAND ${GROFF} -s -man -ww -z -Tutf8 ${page} WORKING_DIRECTORY ${prefix}/${MANDIR}
      RESULT_VARIABLE rc ERROR_VARIABLE warnings)
    if(NOT rc STREQUAL "0" OR NOT warnings STREQUAL "")
      fail("the man page of ${page} does not format cleanly:\n${warnings}")
    endif()
  endforeach()
endif()

# The outside project.
set(programs)
if(WAY STREQUAL "find_package")
  set(args -G ${GENERATOR} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -DCMAKE_BUILD_TYPE=Release)
  if(TOOLCHAIN_FILE)
    # The toolchain keeps package searches inside its sysroot: name the package.
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -Dkvid_DIR=${prefix}/${LIBDIR}/cmake/kvid)
  else()
    list(APPEND args -DCMAKE_PREFIX_PATH=${prefix})
  endif()
  run(_ ${CMAKE_COMMAND} ${args})
  run(_ ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  foreach(p consumer_shared consumer_static consumer_cxx)
    list(APPEND programs ${WORK_DIR}/build/${p})
  endforeach()
  # Linked statically, the program needs no libkvid.so at run time.
  if(READELF)
    run(dynamic ${READELF} -d ${WORK_DIR}/build/consumer_static)
    if(dynamic MATCHES "libkvid")
      fail("consumer_static still needs libkvid.so:\n${dynamic}")
    endif()
  endif()
elseif(WAY STREQUAL "pkg_config")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf)
  if(NOT PKG_CONFIG)
    message("install test: pkg-config is not installed (Debian package pkg-config)")
    cmake_language(EXIT 77)
  endif()
  # The installed tree moved elsewhere after the install, found as a user
  # finds it: with PKG_CONFIG_PATH alone (kvid.pc knows its prefix from its
  # own place).
  set(moved ${WORK_DIR}/moved)
  file(RENAME ${prefix} ${moved})
  set(prefix ${moved})
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  unset(ENV{PKG_CONFIG_LIBDIR})
  set(pc ${PKG_CONFIG})
  run(libdir ${pc} --variable=libdir kvid)
  string(STRIP "${libdir}" libdir)
  get_filename_component(libdir "${libdir}" REALPATH)
  get_filename_component(want "${prefix}/${LIBDIR}" REALPATH)
  if(NOT libdir STREQUAL want)
    fail("kvid.pc gives libdir '${libdir}', not ${prefix}/${LIBDIR}")
  endif()
  run(version ${pc} --modversion kvid)
  string(STRIP "${version}" version)
  if(NOT version STREQUAL VERSION)
    fail("pkg-config gives version '${version}', not ${VERSION}")
  endif()
  run(static_libs ${pc} --static --libs kvid)
  if(NOT static_libs MATCHES "-lkvid" OR NOT static_libs MATCHES "-lm")
    fail("a static link is not given -lkvid -lm: ${static_libs}")
  endif()
  run(flags ${pc} --cflags --libs kvid)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # As a Makefile would: $(CC) $(pkg-config --cflags --libs kvid).
  run(_ ${C_COMPILER} -std=c99 -Wall -Werror ${CONSUMER_DIR}/consumer.c -o ${WORK_DIR}/consumer_pc ${flags})
  # Static: the archive and what Libs.private adds must be all a C link needs.
  run(cflags ${pc} --cflags kvid)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(static_libs UNIX_COMMAND "${static_libs}")
  list(FILTER static_libs EXCLUDE REGEX "^-lkvid$|^-L")
  run(_ ${C_COMPILER} -std=c99 -Wall -Werror ${cflags} ${CONSUMER_DIR}/consumer.c -o ${WORK_DIR}/consumer_pc_static
      ${prefix}/${LIBDIR}/libkvid.a ${static_libs})
  list(APPEND programs ${WORK_DIR}/consumer_pc ${WORK_DIR}/consumer_pc_static)
else()
  fail("WAY must be find_package or pkg_config, not '${WAY}'")
endif()

# Each program on a fresh virtual framebuffer; the shared library from the prefix.
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
foreach(p ${programs})
  get_filename_component(name ${p} NAME)
  set(dir ${WORK_DIR}/fb-${name})
  if(emulator)
    # The emulator does not follow exec, so kvid-vfb makes the device and the
    # program runs under the emulator with the preload library beside it.
    run(_ ${emulator} ${prefix}/${BINDIR}/kvid-vfb --dir ${dir} --size 64x48 --bpp 16)
    run(out ${emulator} -E LD_LIBRARY_PATH=${prefix}/${LIBDIR} -E LD_PRELOAD=${prefix}/${LIBDIR}/libkvid-vfb.so
        -E KVID_VFB_DIR=${dir} ${p})
  else()
    run(out ${prefix}/${BINDIR}/kvid-vfb --dir ${dir} --size 64x48 --bpp 16 -- ${p})
  endif()
  if(name STREQUAL "consumer_cxx")
    set(expected "C++: drawn\n")
  else()
    set(expected "64x48 at 16 bpp: drawn\n")
  endif()
  string(FIND "${out}" "${expected}" at)
  if(NOT at EQUAL 0)
    fail("${name} printed:\n${out}")
  endif()
  # Released: the console is back in text mode.
  run(shown ${emulator} ${prefix}/${BINDIR}/kvid-vfb --dir ${dir})
  if(NOT shown MATCHES "/dev/tty0: KD_TEXT")
    fail("${name} left the console in graphics mode:\n${shown}")
  endif()
endforeach()

# The installed kvid-vfb preloads the installed library, not the build's.
if(NOT emulator)
  run(preload ${prefix}/${BINDIR}/kvid-vfb -- sh -c "echo \"$LD_PRELOAD\"")
  get_filename_component(want ${prefix}/${LIBDIR}/libkvid-vfb.so REALPATH)
  string(REGEX MATCH "^[^\n:]*" got "${preload}")
  get_filename_component(got "${got}" REALPATH)
  if(NOT got STREQUAL want)
    fail("the installed kvid-vfb preloads '${got}', not ${want}")
  endif()
endif()
message("install test (${WAY}): ${prefix} used through ${WAY}; ran ${programs}")
