# The Debian package for the hub (scripts/package builds it):
#   /opt/adax/bin/adax                    the adapter, stripped
#   /opt/adax/defaults/config.json        installed settings
#   /opt/adax/defaults/app-manifest.json  the app manifest
#   /opt/adax/data -> /var/lib/adax       what the adapter writes; kept across
#                                         upgrades and removal, deleted on purge
#   /lib/systemd/system/adax.service      runs `adax -c /opt/adax` as user adax,
#                                         confined by systemd
#   /usr/share/doc/adax/                  copyright, changelog.gz
#   /usr/share/man/man1/adax.1.gz         the manual page adax(1)
#   /usr/share/lintian/overrides/adax     why the app lives under /opt
# The package's dependencies are computed by dpkg-shlibdeps from the binary.

set(ADAX_INSTALL_DIR opt/adax)
set(ADAX_DATA_DIR /var/lib/adax)

install(TARGETS adax RUNTIME DESTINATION ${ADAX_INSTALL_DIR}/bin)
# Stripped as Debian's packages are: CPack's strip leaves the compilers'
# version notes (.comment, .note), which take room and say nothing at run
# time.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ADAX_INSTALL_DIR}/bin/adax\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/defaults/config.json ${CMAKE_SOURCE_DIR}/defaults/app-manifest.json
        DESTINATION ${ADAX_INSTALL_DIR}/defaults PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ${ADAX_DATA_DIR} ${CMAKE_BINARY_DIR}/packaging/data SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/data DESTINATION ${ADAX_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/adax.service DESTINATION lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(ADAX_PACKAGE_MAINTAINER "adax maintainers <adax@velmora.io>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

# The changelog of this native package (its version has no Debian revision)
# carries the version and the maintainer; gzip -9n keeps
# the compressed file free of a name and time stamp, so builds are repeatable.
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION usr/share/doc/adax PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The manual page, named in the unit's Documentation=; compressed as the
# changelog is.
configure_file(${CMAKE_SOURCE_DIR}/packaging/adax.1.in ${CMAKE_BINARY_DIR}/packaging/adax.1 @ONLY)
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/adax.1
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/adax.1.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/adax.1.gz DESTINATION usr/share/man/man1
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME adax PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The Debian architecture of the target: armhf for the cross build, else what
# dpkg says of this machine.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(ADAX_DEB_ARCH armhf)
else()
  find_program(ADAX_DPKG dpkg)
  if(ADAX_DPKG)
    execute_process(COMMAND ${ADAX_DPKG} --print-architecture OUTPUT_VARIABLE ADAX_DEB_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    set(ADAX_DEB_ARCH amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME adax)
set(CPACK_PACKAGE_VERSION ${ADAX_BUILD_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${ADAX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Heater cloud adapter for the hub's message bus")
# Lines of the long description stay under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Connects electric heaters managed through their maker's cloud to the hub's
MQTT message bus: every heater is a thing with a thermostat, a temperature
sensor and an electricity meter.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ADAX_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts use useradd (passwd), install (coreutils, essential)
# and deb-systemd-helper and deb-systemd-invoke (init-system-helpers, essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
