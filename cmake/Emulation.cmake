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
  # A sanitizer build's programs run with the settings that emulation needs.
  if(NIMBULINK_SANITIZE)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/EmulatedSanitizer.sh.in
                   ${CMAKE_BINARY_DIR}/emulated-sanitizer.sh @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/emulated-sanitizer.sh)
  endif()
endif()
