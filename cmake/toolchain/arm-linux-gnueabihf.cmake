# 32-bit ARM, hard float (Debian armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/arm-linux-gnueabihf.cmake
set(NIMBULINK_TRIPLET arm-linux-gnueabihf)
set(NIMBULINK_PROCESSOR arm)
set(NIMBULINK_DEB_ARCH armhf)
set(NIMBULINK_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/../CrossToolchain.cmake)
