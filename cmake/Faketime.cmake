# NIMBULINK_FAKETIME: the libfaketime that shifts the wall clock of this
# build's programs, or empty. The punch-window tests and the network-namespace
# suite preload it into the edges. It is the target's own
# (/usr/lib/<triplet>/faketime), whichever other architectures have one.
find_library(FAKETIME_LIBRARY NAMES libfaketime.so.1
             PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime NO_DEFAULT_PATH)
set(faketime ${FAKETIME_LIBRARY})
# A static program takes no preloaded library.
if(NIMBULINK_STATIC)
  set(faketime "")
endif()
# With a 64-bit time_t a 32-bit program reads the clock through
# __clock_gettime64, which older libfaketime versions leave alone.
if(faketime AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  execute_process(COMMAND ${CMAKE_NM} -D --defined-only ${faketime}
                  OUTPUT_VARIABLE faketime_symbols ERROR_QUIET)
  if(NOT faketime_symbols MATCHES "__clock_gettime64")
    message(STATUS "${faketime} does not shift a 64-bit time_t: "
                   "the punch-window tests wait for the real window")
    set(faketime "")
  endif()
endif()
set(NIMBULINK_FAKETIME "${faketime}" CACHE INTERNAL "libfaketime that shifts this build's clock")
