# Installation (GNUInstallDirs); the Debian package (debian/) is made from it
# by debhelper.
#
#   cmake --install build --prefix /usr
# installs the binary, the manual page, the systemd units and the example
# configuration under share/doc/nimbulink/examples. The units name the binary
# and /etc/nimbulink as they are at install time, so the prefix given to
# `cmake --install` is the one they use; with prefix /usr they go where the
# system's systemd looks (/lib/systemd/system on Debian 12). The package adds the example
# configuration as conffiles in /etc/nimbulink (debian/nimbulink.install).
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
install(FILES debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The units, written at install time with the prefix then in force: /usr
# puts the configuration in /etc, any other prefix in PREFIX/etc (also when
# the configuration directory is given as /etc, as debhelper does).
string(REGEX REPLACE "^/+" "" NIMBULINK_SYSCONFDIR "${CMAKE_INSTALL_SYSCONFDIR}")
set(NIMBULINK_UNITS nimbulink-broker.service nimbulink-edge@.service)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(NIMBULINK_BINARY \"\${prefix}/${CMAKE_INSTALL_BINDIR}/nimbulink\")
  if(prefix STREQUAL \"/usr\")
    set(NIMBULINK_CONFDIR /etc/nimbulink)
  else()
    set(NIMBULINK_CONFDIR \"\${prefix}/${NIMBULINK_SYSCONFDIR}/nimbulink\")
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
