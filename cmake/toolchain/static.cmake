# A fully static build for routers, boards and containers (scripts/static):
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/static.cmake \
#         -DNIMBULINK_STATIC_ARCH=amd64|arm64|armhf|mipsel|mips -DNIMBULINK_SYSROOT=DIR
#
# C and C++ libraries are the Debian cross compiler's own (for amd64 the
# native one's); DIR holds the target's libssl-dev, and for the tests its
# libgtest-dev and libgmock-dev, unpacked from their packages, so that no
# multiarch install has to match the host's versions. Debian has no packages
# for big-endian mips: there DIR holds the same libraries built from Debian's
# sources (scripts/sysroot-from-source). A foreign target's tests run under
# qemu's user-mode emulator.
#
# The toolchain file is read again for every check CMake compiles, so it only
# sets variables.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBULINK_STATIC_ARCH NIMBULINK_SYSROOT)
if(NIMBULINK_STATIC_ARCH STREQUAL "amd64")
  set(triplet x86_64-linux-gnu)
  set(crossbuild g++)
elseif(NIMBULINK_STATIC_ARCH STREQUAL "arm64")
  set(triplet aarch64-linux-gnu)
  set(processor aarch64)
  set(qemu qemu-aarch64-static)
elseif(NIMBULINK_STATIC_ARCH STREQUAL "armhf")
  set(triplet arm-linux-gnueabihf)
  set(processor arm)
  set(qemu qemu-arm-static)
elseif(NIMBULINK_STATIC_ARCH STREQUAL "mipsel")
  set(triplet mipsel-linux-gnu)
  set(processor mipsel)
  set(qemu qemu-mipsel-static)
elseif(NIMBULINK_STATIC_ARCH STREQUAL "mips")
  set(triplet mips-linux-gnu)
  set(processor mips)
  set(qemu qemu-mips-static)
else()
  message(FATAL_ERROR "NIMBULINK_STATIC_ARCH must be amd64, arm64, armhf, mipsel or mips")
endif()
if(NOT IS_DIRECTORY "${NIMBULINK_SYSROOT}/usr/include/openssl")
  message(FATAL_ERROR "NIMBULINK_SYSROOT (${NIMBULINK_SYSROOT}) holds no libssl-dev: "
                      "scripts/static puts it there")
endif()
if(processor)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${processor})
  set(crossbuild crossbuild-essential-${NIMBULINK_STATIC_ARCH})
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
# 32-bit MIPS has no 64-bit atomic instructions: libatomic has them (the
# allocation-counting tests use them), behind everything else on the line.
if(NIMBULINK_STATIC_ARCH MATCHES "^mips")
  set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")
endif()

if(qemu)
  find_program(NIMBULINK_STATIC_EMULATOR ${qemu})
  if(NIMBULINK_STATIC_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBULINK_STATIC_EMULATOR})
  endif()
endif()
