# Install rules and the Debian package (cpack -G DEB in the build directory).
# The package holds the daemon, lantora-cel, the manual page, an annotated
# /etc/lantora/config.yaml (a conffile), the systemd units, the system user
# (sysusers.d, or adduser without systemd) and the operator documentation.

# Set both for a release: the maintainer's real address, and the licence
# (an SPDX identifier and its text or the path of that text in
# /usr/share/common-licenses).
set(LANTORA_PACKAGE_MAINTAINER "lantora maintainers <packages@lantora.example.org>" CACHE STRING
    "maintainer of the Debian package (name <address>)")
set(LANTORA_LICENSE "LicenseRef-lantora" CACHE STRING "licence of lantora (SPDX identifier)")
set(LANTORA_LICENSE_TEXT "No licence has been published for lantora yet; the copyright holders reserve all rights."
    CACHE STRING "licence text, or where it is found")

# A tagged tree packages its tag's version, any other tree the project's.
if(LANTORA_VERSION STREQUAL "dev")
  set(LANTORA_DEB_VERSION ${PROJECT_VERSION})
else()
  set(LANTORA_DEB_VERSION ${LANTORA_VERSION})
endif()
if(LANTORA_DATE STREQUAL "unknown")
  set(changelog_epoch 0)
else()
  execute_process(COMMAND date -d "${LANTORA_DATE}" +%s OUTPUT_VARIABLE changelog_epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
execute_process(COMMAND date -u -R -d "@${changelog_epoch}" OUTPUT_VARIABLE LANTORA_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE)

# copyright and changelog.gz, as Debian wants them in /usr/share/doc/lantora.
set(lantora_doc ${CMAKE_BINARY_DIR}/packaging/doc)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${lantora_doc}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${lantora_doc}/changelog @ONLY)
add_custom_command(OUTPUT ${lantora_doc}/changelog.gz
  COMMAND gzip -n -9 -c ${lantora_doc}/changelog > ${lantora_doc}/changelog.gz
  DEPENDS ${lantora_doc}/changelog)
add_custom_target(lantora_changelog ALL DEPENDS ${lantora_doc}/changelog.gz)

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

# lantora-cel(1) from its --help.
set(lantora_cel_man ${CMAKE_BINARY_DIR}/packaging/lantora-cel.1)
add_custom_command(OUTPUT ${lantora_cel_man}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND python3 ${PROJECT_SOURCE_DIR}/packaging/man/lantora-cel-man.py $<TARGET_FILE:lantora-cel> ${lantora_cel_man}
          ${PROJECT_VERSION}
  COMMAND gzip -n -9 -f ${lantora_cel_man}
  DEPENDS lantora-cel ${PROJECT_SOURCE_DIR}/packaging/man/lantora-cel-man.py
  COMMENT "Generating lantora-cel(1)")
add_custom_target(lantora_cel_manpage ALL DEPENDS ${lantora_cel_man}.gz)

# Everything the package holds: cmake --build <dir> --target lantora_package, then cpack -G DEB.
add_custom_target(lantora_package DEPENDS lantora lantora-cel lantora_manpage lantora_cel_manpage lantora_changelog)

install(TARGETS lantora RUNTIME DESTINATION sbin)
install(TARGETS lantora-cel RUNTIME DESTINATION bin)
install(FILES ${lantora_man}.gz DESTINATION share/man/man8)
install(FILES ${lantora_cel_man}.gz DESTINATION share/man/man1)
install(FILES packaging/config.yaml DESTINATION /etc/lantora)
# openvpn.client-config.path's default, empty until the admin adds files.
install(DIRECTORY DESTINATION /etc/lantora/client-config)
install(FILES ${lantora_doc}/copyright ${lantora_doc}/changelog.gz DESTINATION share/doc/lantora)
install(FILES packaging/systemd/lantora.service packaging/systemd/lantora.socket DESTINATION /lib/systemd/system)
install(FILES packaging/systemd/lantora.sysusers DESTINATION lib/sysusers.d RENAME lantora.conf)
install(FILES README.md DESTINATION share/doc/lantora)
install(DIRECTORY docs/ DESTINATION share/doc/lantora FILES_MATCHING PATTERN "*.md" PATTERN "*.yaml"
        PATTERN "*.json")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lantora)
set(CPACK_PACKAGE_VERSION ${LANTORA_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT ${LANTORA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single sign-on for OpenVPN through OAuth 2.0 / OpenID Connect")
set(CPACK_PACKAGE_DESCRIPTION "lantora runs beside an OpenVPN 2.6 server as a client of its
management interface: connecting VPN users sign in at an OpenID Connect
provider (or GitHub, Google) in their browser, and lantora admits or refuses
the connection.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ca-certificates: the provider and its APIs are reached over HTTPS, checked
# against the system store only; tzdata: time zones in CEL expressions.
# init-system-helpers: deb-systemd-helper and deb-systemd-invoke in the
# maintainer scripts (essential in Debian, named for other derivatives).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates, init-system-helpers (>= 1.52)")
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
# The guides the package installs, against the binary they describe.
if(NOT LANTORA_FUZZ)
  add_test(NAME docs_checked COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-docs.sh $<TARGET_FILE:lantora>)
  set_tests_properties(docs_checked PROPERTIES LABELS docs TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
