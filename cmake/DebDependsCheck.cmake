# Run by CPack before the Debian package is built: without dpkg-shlibdeps
# (dpkg-dev) CPack writes a package that depends on none of the libraries
# the binary needs, and without `file` it stops with a message that names
# neither package. Either way, say what to install and write nothing.
cmake_policy(SET CMP0109 NEW) # a program must be executable, as CPackDeb wants it
set(missing)
foreach(tool_package "file:file" "dpkg-shlibdeps:dpkg-dev")
  string(REPLACE ":" ";" pair "${tool_package}")
  list(GET pair 0 tool)
  list(GET pair 1 package)
  find_program(found_${tool} ${tool} NO_CACHE)
  if(NOT found_${tool})
    list(APPEND missing ${package})
  endif()
endforeach()
if(missing)
  list(JOIN missing " " missing)
  # Short enough for CMake to print on one line.
  message(FATAL_ERROR "cannot compute the package's dependencies: install ${missing}")
endif()
