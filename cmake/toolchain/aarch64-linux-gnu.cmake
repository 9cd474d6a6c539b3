# 64-bit ARM (Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/aarch64-linux-gnu.cmake
set(NIMBULINK_TRIPLET aarch64-linux-gnu)
set(NIMBULINK_PROCESSOR aarch64)
set(NIMBULINK_DEB_ARCH arm64)
set(NIMBULINK_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/../CrossToolchain.cmake)
