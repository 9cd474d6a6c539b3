# nimbulink_optional(VAR PACKAGE NAME WHAT DEBS)
#
# VAR given on the command line forces WHAT on (PACKAGE then is required) or
# off. Left unset, VAR follows whether PACKAGE is found, checked again at every
# configure, and one status line says when WHAT is skipped. VAR is left as a
# plain variable then, so installing PACKAGE later turns WHAT on by itself.
macro(nimbulink_optional var package name what debs)
  if(NOT DEFINED ${var})
    find_package(${package} QUIET)
    if(${package}_FOUND)
      set(${var} ON)
    else()
      set(${var} OFF)
      message(STATUS "${name} not found: ${what} are skipped (Debian: ${debs})")
    endif()
  endif()
endmacro()
