# The library built against musl's headers and linked statically with musl's
# C library into a small C program, which then runs: what a musl-based board
# would build. Debian's libstdc++ headers are configured for glibc and test
# __GLIBC_PREREQ, which musl lacks, so it is defined to 0; nothing else of
# glibc is used. Skipped (ctest matches "skipped:") without musl-gcc.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DCXX_INCLUDES=... -DARCH=... -P musl_build.cmake
cmake_minimum_required(VERSION 3.25)

find_program(MUSL_GCC musl-gcc)
set(musl_include /usr/include/${ARCH})
string(REPLACE "gnu" "musl" musl_include "${musl_include}")
if(NOT MUSL_GCC OR NOT EXISTS ${musl_include}/stdio.h)
  message("musl_build: skipped: no musl-gcc or no ${musl_include} (apt-get install musl-dev musl-tools)")
  return()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
# The kernel's headers (linux/fb.h and what it includes), without glibc's.
set(kernel ${WORK_DIR}/kernel)
file(MAKE_DIRECTORY ${kernel})
file(CREATE_LINK /usr/include/linux ${kernel}/linux SYMBOLIC)
file(CREATE_LINK /usr/include/asm-generic ${kernel}/asm-generic SYMBOLIC)
file(CREATE_LINK /usr/include/${ARCH}/asm ${kernel}/asm SYMBOLIC)

set(flags -std=c++17 -O1 -fno-exceptions -fno-rtti -Wall -Wextra -Werror -nostdinc
    "-D__GLIBC_PREREQ(major, minor)=0" -D_FILE_OFFSET_BITS=64 -D_GNU_SOURCE)
foreach(dir ${CXX_INCLUDES})
  # The C++ and compiler headers only; the C library's are musl's.
  if(dir MATCHES "c\\+\\+|/gcc/")
    list(APPEND flags -isystem ${dir})
  endif()
endforeach()
list(APPEND flags -isystem ${musl_include} -isystem ${kernel} -I${SOURCE_DIR}/include)
file(GLOB layers LIST_DIRECTORIES true ${SOURCE_DIR}/src/*)
foreach(layer ${layers})
  if(IS_DIRECTORY ${layer})
    list(APPEND flags -I${layer})
  endif()
endforeach()

file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.cpp)
set(objects)
foreach(src ${sources})
  get_filename_component(name ${src} NAME_WE)
  set(obj ${WORK_DIR}/${name}.o)
  execute_process(COMMAND ${CXX} ${flags} -c ${src} -o ${obj} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "musl_build: ${src} does not build against musl's headers:\n${err}")
  endif()
  list(APPEND objects ${obj})
endforeach()

# A C program on the library: no C++ runtime, musl's C library only.
file(WRITE ${WORK_DIR}/probe.c [=[
#include <kvid.h>
#include <stdio.h>
static kvid fb;
int main(void) {
    int opened = kvid_init_named(&fb, "/nonexistent/fb3", 2);
    printf("num %d opened %d fd %d\n", kvid_name_to_num("/dev/fb12"), opened, fb.fd);
    return 0;
}
]=])
execute_process(COMMAND ${MUSL_GCC} -static -I${SOURCE_DIR}/include -isystem ${kernel} ${WORK_DIR}/probe.c ${objects}
                -lm -o ${WORK_DIR}/probe RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "musl_build: the library does not link with musl's C library:\n${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/probe RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "0" OR NOT out MATCHES "num 12 opened 0 fd -1" OR NOT err MATCHES "OPENING FILE DESCRIPTOR FAILED")
  message(FATAL_ERROR "musl_build: the musl program ran wrong (${rc}):\n${out}\n${err}")
endif()
list(LENGTH objects n)
message("musl_build: ${n} library sources built against musl's headers; a static musl program on them runs")
