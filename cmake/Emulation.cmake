# A cross build (cmake/toolchain/) runs the target's programs through the
# toolchain's emulator: the tests, and GoogleTest's listing of them at build
# time. The programs the tests start (the nimbulink under test) go through
# the kernel's binfmt handler for the same emulator.
#   NIMBULINK_EMULATED  ON in such a build
#   NIMBULINK_EMULATOR  the emulator program
if(CMAKE_CROSSCOMPILING AND NIMBULINK_TESTS AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "the tests of a cross build run under qemu: install qemu-user-static, or configure with -DNIMBULINK_TESTS=OFF")
endif()
set(NIMBULINK_EMULATED OFF)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(NIMBULINK_EMULATED ON)
  set(NIMBULINK_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
  # LeakSanitizer stops the world with ptrace, which user-mode qemu does not
  # emulate. LSAN_OPTIONS is read after ASAN_OPTIONS, and the programs the
  # tests start inherit it.
  if(NIMBULINK_SANITIZE)
    set(CMAKE_CROSSCOMPILING_EMULATOR env LSAN_OPTIONS=detect_leaks=0 ${NIMBULINK_EMULATOR})
  endif()
endif()
