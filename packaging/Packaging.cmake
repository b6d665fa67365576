# Install rules and the Debian package (cpack -G DEB in the build directory).
# The package holds the daemon, lantora-cel, the manual page, an annotated
# /etc/lantora/config.yaml (a conffile), the systemd units, the system user
# (sysusers.d, or adduser without systemd) and the operator documentation.

set(LANTORA_PACKAGE_CONTACT "lantora maintainers <root@localhost>" CACHE STRING "maintainer of the Debian package")

# lantora(8) from the binary's own option table.
set(lantora_man ${CMAKE_BINARY_DIR}/packaging/lantora.8)
add_custom_command(OUTPUT ${lantora_man}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND python3 ${PROJECT_SOURCE_DIR}/packaging/man/lantora-man.py $<TARGET_FILE:lantora> ${lantora_man}
          ${PROJECT_VERSION}
  COMMAND gzip -n -9 -f ${lantora_man}
  DEPENDS lantora ${PROJECT_SOURCE_DIR}/packaging/man/lantora-man.py ${PROJECT_SOURCE_DIR}/scripts/config-reference.py
  COMMENT "Generating lantora(8)")
add_custom_target(lantora_manpage ALL DEPENDS ${lantora_man}.gz)

install(TARGETS lantora RUNTIME DESTINATION sbin)
install(TARGETS lantora-cel RUNTIME DESTINATION bin)
install(FILES ${lantora_man}.gz DESTINATION share/man/man8)
install(FILES packaging/config.yaml DESTINATION /etc/lantora)
install(FILES packaging/systemd/lantora.service packaging/systemd/lantora.socket DESTINATION /lib/systemd/system)
install(FILES packaging/systemd/lantora.sysusers DESTINATION lib/sysusers.d RENAME lantora.conf)
install(FILES README.md DESTINATION share/doc/lantora)
install(DIRECTORY docs/ DESTINATION share/doc/lantora FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lantora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${LANTORA_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single sign-on for OpenVPN through OAuth 2.0 / OpenID Connect")
set(CPACK_PACKAGE_DESCRIPTION "lantora runs beside an OpenVPN 2.6 server as a client of its management
interface: connecting VPN users sign in at an OpenID Connect provider (or GitHub,
Google) in their browser, and lantora admits or refuses the connection.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ca-certificates: the provider and its APIs are reached over HTTPS, checked
# against the system store only; tzdata: time zones in CEL expressions.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openvpn (>= 2.6), tzdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# Packaging builds only what it installs, never the whole tree (tests, benchmarks).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)

# The package is built from the optimised binaries only (sanitizer builds are
# no release artifacts).
if(NOT LANTORA_SANITIZE AND NOT LANTORA_FUZZ)
  add_test(NAME packaging_deb COMMAND ${PROJECT_SOURCE_DIR}/packaging/test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(packaging_deb PROPERTIES LABELS packaging TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
