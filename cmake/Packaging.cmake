# Installation (GNUInstallDirs) and the Debian package (cpack -G DEB).
#
#   cmake --install build --prefix /usr
# installs the binary, the manual page, the systemd units and the example
# configuration under share/doc/nimbulink/examples. The units name the binary
# and /etc/nimbulink as they are at install time, so the prefix given to
# `cmake --install` is the one they use; with prefix /usr they go where the
# system's systemd looks (/lib/systemd/system on Debian 12). The package adds the example
# configuration as conffiles in /etc/nimbulink.
include(GNUInstallDirs)

set(NIMBULINK_UNITDIR "" CACHE STRING
    "systemd system unit directory, absolute or relative to the install prefix; empty: the system's for prefix /usr, else PREFIX/lib/systemd/system")
# Where this system's systemd looks for units: /lib/systemd/system on Debian 12.
set(NIMBULINK_SYSTEM_UNITDIR /lib/systemd/system)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(unitdir systemd systemdsystemunitdir)
  if(unitdir)
    set(NIMBULINK_SYSTEM_UNITDIR ${unitdir})
  endif()
endif()

# The manual page, compressed as Debian installs manual pages.
set(NIMBULINK_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/nimbulink.8.gz)
add_custom_command(
  OUTPUT ${NIMBULINK_MAN_GZ}
  COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/doc/nimbulink.8 > ${NIMBULINK_MAN_GZ}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/nimbulink.8
  VERBATIM)
add_custom_target(nimbulink_man ALL DEPENDS ${NIMBULINK_MAN_GZ})

install(TARGETS nimbulink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${NIMBULINK_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES dist/config/broker.conf dist/config/edge-home.conf dist/config/low-port.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES dist/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The units, written at install time with the prefix then in force: /usr
# puts the configuration in /etc, any other prefix in PREFIX/etc.
set(NIMBULINK_UNITS nimbulink-broker.service nimbulink-edge@.service)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(NIMBULINK_BINARY \"\${prefix}/${CMAKE_INSTALL_BINDIR}/nimbulink\")
  if(prefix STREQUAL \"/usr\")
    set(NIMBULINK_CONFDIR /etc/nimbulink)
  else()
    set(NIMBULINK_CONFDIR \"\${prefix}/${CMAKE_INSTALL_SYSCONFDIR}/nimbulink\")
  endif()
  set(unitdir \"${NIMBULINK_UNITDIR}\")
  if(NOT unitdir)
    if(prefix STREQUAL \"/usr\")
      set(unitdir \"${NIMBULINK_SYSTEM_UNITDIR}\")
    else()
      set(unitdir lib/systemd/system)
    endif()
  endif()
  if(NOT IS_ABSOLUTE \"\${unitdir}\")
    set(unitdir \"\${prefix}/\${unitdir}\")
  endif()
  foreach(unit ${NIMBULINK_UNITS})
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/dist/systemd/\${unit}.in\"
                   \"${CMAKE_CURRENT_BINARY_DIR}/units/\${unit}\" @ONLY)
    file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/units/\${unit}\" DESTINATION \"\${unitdir}\")
  endforeach()
")

# The Debian package: nimbulink_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbulink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "nimbulink maintainers <maintainers@nimbulink.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "authenticated UDP broadcast bridge between LANs")
set(CPACK_PACKAGE_DESCRIPTION
    "nimbulink carries UDP broadcasts between separate local networks (sites).
An edge on each site captures the broadcasts sent to a range of local ports,
wraps each one in an authenticated tunnel packet and sends it to the other
sites, where their edges re-broadcast it on the same port. A broker that every
edge can reach tells the edges about each other and relays their traffic
until, after UDP hole punching, the edges talk directly.
.
This package provides the nimbulink program and systemd units for a broker
and for edge instances.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build's package is the target's: its Architecture, and the
# dependencies dpkg-shlibdeps reads off the target's libraries.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE NIMBULINK_DEB_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(NIMBULINK_DEB_HOST_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${NIMBULINK_DEB_HOST_ARCH})
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb/cross.cmake
         "set(ENV{DEB_HOST_ARCH} ${NIMBULINK_DEB_HOST_ARCH})\n")
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/deb/cross.cmake)
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts keep deb-systemd-helper's record of the enable links
# (the libraries found by dpkg-shlibdeps are added to this).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(NIMBULINK_DEB_DIR ${CMAKE_CURRENT_BINARY_DIR}/deb)
configure_file(dist/debian/conffiles ${NIMBULINK_DEB_DIR}/conffiles COPYONLY)
# configure_file, so that an edited script is copied again by the next build.
foreach(script postinst prerm postrm)
  configure_file(dist/debian/${script} ${NIMBULINK_DEB_DIR}/${script} COPYONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${NIMBULINK_DEB_DIR}/conffiles ${NIMBULINK_DEB_DIR}/postinst ${NIMBULINK_DEB_DIR}/prerm
    ${NIMBULINK_DEB_DIR}/postrm)
# Files only the package carries: the conffiles in /etc and the changelog.
set(NIMBULINK_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
configure_file(cmake/DebStaging.cmake.in ${NIMBULINK_DEB_DIR}/staging.cmake @ONLY)
# First the check that the package's dependencies can be computed; the
# plain build does not need them, so configuring only says so.
find_program(NIMBULINK_SHLIBDEPS dpkg-shlibdeps)
find_program(NIMBULINK_FILE file)
if(NOT NIMBULINK_SHLIBDEPS OR NOT NIMBULINK_FILE)
  message(STATUS "cpack -G DEB needs file and dpkg-shlibdeps: install file dpkg-dev")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/DebDependsCheck.cmake
                            ${NIMBULINK_DEB_DIR}/staging.cmake)
include(CPack)
