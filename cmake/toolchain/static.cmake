# A fully static build for routers, boards and containers (scripts/static):
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/static.cmake \
#         -DNIMBULINK_STATIC_ARCH=ARCH -DNIMBULINK_SYSROOT=DIR [-DNIMBULINK_STATIC_LIBS=-latomic]
#
# ARCH is a Debian architecture: its GNU triplet and CPU are
# dpkg-architecture's, and NIMBULINK_STATIC_LIBS what the link adds at the
# end of its line; scripts/targets.sh has the table of the architectures
# built, with their libraries. C and C++ libraries are the Debian cross
# compiler's own (for this machine's architecture the native one's); DIR
# holds the target's libssl-dev, and for the tests its libgtest-dev and
# libgmock-dev, unpacked from their packages, so that no multiarch install
# has to match the host's versions. Debian has no packages for big-endian
# mips: there DIR holds the same libraries built from Debian's sources
# (scripts/sysroot-from-source). A foreign target's tests run under qemu's
# user-mode emulator.
#
# The toolchain file is read again for every check CMake compiles, so it only
# sets variables.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBULINK_STATIC_ARCH NIMBULINK_SYSROOT
                                         NIMBULINK_STATIC_LIBS)
foreach(query MULTIARCH GNU_CPU)
  execute_process(COMMAND dpkg-architecture -a${NIMBULINK_STATIC_ARCH} -qDEB_HOST_${query}
                  OUTPUT_VARIABLE NIMBULINK_STATIC_${query} OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endforeach()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE native
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT NIMBULINK_STATIC_ARCH OR NOT NIMBULINK_STATIC_MULTIARCH OR NOT NIMBULINK_STATIC_GNU_CPU)
  message(FATAL_ERROR "NIMBULINK_STATIC_ARCH (${NIMBULINK_STATIC_ARCH}) must be a Debian "
                      "architecture that dpkg-architecture knows (dpkg-dev)")
endif()
set(triplet ${NIMBULINK_STATIC_MULTIARCH})
if(NIMBULINK_STATIC_ARCH STREQUAL native)
  set(crossbuild g++)
else()
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${NIMBULINK_STATIC_GNU_CPU})
  set(crossbuild crossbuild-essential-${NIMBULINK_STATIC_ARCH})
  set(qemu qemu-${NIMBULINK_STATIC_GNU_CPU}-static)
endif()
if(NOT IS_DIRECTORY "${NIMBULINK_SYSROOT}/usr/include/openssl")
  message(FATAL_ERROR "NIMBULINK_SYSROOT (${NIMBULINK_SYSROOT}) holds no libssl-dev: "
                      "scripts/static puts it there")
endif()

find_program(NIMBULINK_STATIC_CXX ${triplet}-g++)
find_program(NIMBULINK_STATIC_CC ${triplet}-gcc)
if(NOT NIMBULINK_STATIC_CXX OR NOT NIMBULINK_STATIC_CC)
  message(FATAL_ERROR "${triplet}-g++ not found: install ${crossbuild}")
endif()
set(CMAKE_C_COMPILER ${NIMBULINK_STATIC_CC})
set(CMAKE_CXX_COMPILER ${NIMBULINK_STATIC_CXX})
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(NIMBULINK_STATIC ON)

# Libraries, headers and CMake packages from the sysroot only: the host's
# libcrypto is for another build (what pkg-config hints is looked for there).
set(CMAKE_FIND_ROOT_PATH ${NIMBULINK_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
# OpenSSL's configuration.h lives in the multiarch include directory.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${NIMBULINK_SYSROOT}/usr/include/${triplet}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Behind everything else on the line (libatomic for 32-bit MIPS).
if(NIMBULINK_STATIC_LIBS)
  set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${NIMBULINK_STATIC_LIBS}")
endif()

if(qemu)
  find_program(NIMBULINK_STATIC_EMULATOR ${qemu})
  if(NIMBULINK_STATIC_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBULINK_STATIC_EMULATOR})
  endif()
endif()
