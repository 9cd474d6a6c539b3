# Shared part of the toolchain files in cmake/toolchain/: a Debian multiarch
# cross build for NIMBULINK_TRIPLET (the -dev:ARCH packages live in
# /usr/lib/<triplet>, no sysroot), with user-mode qemu as the emulator that
# CTest puts in front of the target's programs.
#
# The toolchain file is read again for every check CMake compiles, so it only
# sets variables. The triplet's Debian architecture and CPU are
# dpkg-architecture's; the CPU names the processor and the emulator.
foreach(query ARCH GNU_CPU)
  execute_process(COMMAND dpkg-architecture -t${NIMBULINK_TRIPLET} -qDEB_HOST_${query}
                  OUTPUT_VARIABLE NIMBULINK_HOST_${query} OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
endforeach()
if(NOT NIMBULINK_HOST_ARCH OR NOT NIMBULINK_HOST_GNU_CPU)
  message(FATAL_ERROR "dpkg-architecture knows no ${NIMBULINK_TRIPLET}: install dpkg-dev")
endif()
set(NIMBULINK_DEB_ARCH ${NIMBULINK_HOST_ARCH})
set(NIMBULINK_QEMU qemu-${NIMBULINK_HOST_GNU_CPU}-static)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${NIMBULINK_HOST_GNU_CPU})

find_program(NIMBULINK_CROSS_CXX ${NIMBULINK_TRIPLET}-g++)
find_program(NIMBULINK_CROSS_CC ${NIMBULINK_TRIPLET}-gcc)
if(NOT NIMBULINK_CROSS_CXX OR NOT NIMBULINK_CROSS_CC)
  message(FATAL_ERROR "${NIMBULINK_TRIPLET}-g++ not found: install crossbuild-essential-${NIMBULINK_DEB_ARCH}")
endif()
set(CMAKE_C_COMPILER ${NIMBULINK_CROSS_CC})
set(CMAKE_CXX_COMPILER ${NIMBULINK_CROSS_CXX})
set(CMAKE_LIBRARY_ARCHITECTURE ${NIMBULINK_TRIPLET})

# The host's pkg-config would hand FindOpenSSL the host's libcrypto.
find_program(NIMBULINK_CROSS_PKG_CONFIG ${NIMBULINK_TRIPLET}-pkg-config)
if(NOT NIMBULINK_CROSS_PKG_CONFIG)
  message(FATAL_ERROR "${NIMBULINK_TRIPLET}-pkg-config not found: install pkgconf:${NIMBULINK_DEB_ARCH}")
endif()
set(PKG_CONFIG_EXECUTABLE ${NIMBULINK_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config of the target")

# Without -L: with it qemu hangs the children that a program forks. The
# target's loader and libraries are where multiarch put them.
find_program(NIMBULINK_CROSS_EMULATOR ${NIMBULINK_QEMU})
if(NIMBULINK_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBULINK_CROSS_EMULATOR})
endif()
