# The hardening that Debian's packages get: fortified libc calls, a stack
# protector, relocations made read-only and bound at start-up, and a
# position-independent executable. The flags come from dpkg-buildflags (every
# hardening feature, for the target's architecture) where it is installed,
# otherwise from the lists below; only the hardening flags are taken, so -O3
# and the build type's other flags stay as they are. For the optimised build
# types only (_FORTIFY_SOURCE needs optimisation), and not in the sanitizer
# and fuzz builds, which check memory their own way.

set(NIMBULINK_HARDENING_COMPILE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat
                                -Werror=format-security)
set(NIMBULINK_HARDENING_LINK -Wl,-z,relro -Wl,-z,now)
find_program(NIMBULINK_DPKG_BUILDFLAGS dpkg-buildflags)
if(NIMBULINK_DPKG_BUILDFLAGS)
  set(env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(host_arch)
      list(APPEND env DEB_HOST_ARCH=${host_arch})
    endif()
  endif()
  # OUT: the hardening flags among dpkg-buildflags' flags of the KINDs.
  function(nimbulink_buildflags out)
    set(flags)
    foreach(kind ${ARGN})
      execute_process(COMMAND env ${env} ${NIMBULINK_DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      separate_arguments(got UNIX_COMMAND "${got}")
      list(APPEND flags ${got})
    endforeach()
    list(FILTER flags INCLUDE REGEX "^(-[DU]_FORTIFY_SOURCE.*|-fstack-protector.*|-fstack-clash-protection|-fcf-protection.*|-mbranch-protection=.*|-Wformat.*|-Werror=format-security|-Wl,-z,.*)$")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()
  nimbulink_buildflags(compile CPPFLAGS CXXFLAGS)
  nimbulink_buildflags(link LDFLAGS)
  if(compile AND link)
    set(NIMBULINK_HARDENING_COMPILE ${compile})
    set(NIMBULINK_HARDENING_LINK ${link})
  endif()
endif()

# Debian's compiler makes PIE by default; saying so keeps it with another.
# -fPIE, not the -fPIC that CMake's POSITION_INDEPENDENT_CODE gives static
# libraries, so that calls within the program stay direct.
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  list(APPEND NIMBULINK_HARDENING_COMPILE -fPIE)
  list(APPEND NIMBULINK_HARDENING_LINK -pie)
endif()

if(NOT NIMBULINK_SANITIZE AND NOT NIMBULINK_FUZZ)
  set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options("$<${optimised}:${NIMBULINK_HARDENING_COMPILE}>")
  add_link_options("$<${optimised}:${NIMBULINK_HARDENING_LINK}>")
  list(JOIN NIMBULINK_HARDENING_COMPILE " " compile)
  list(JOIN NIMBULINK_HARDENING_LINK " " link)
  message(STATUS "hardening of the optimised builds: ${compile} ${link}")
endif()
