# The Debian packages, both from one `cpack -G DEB` in a build folder:
#   velora      the command line, the systemd unit that runs the node as the
#               unprivileged user velora on /var/lib/velora, the installation
#               data, the manual page, a logrotate file; no Qt
#   velora-gui  the desktop window, its manual page, desktop entry and icon;
#               depends on velora
# Each has /usr/share/doc/<package>/copyright and changelog.Debian.gz.

set(VELORA_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(VELORA_DEB_RELEASE 1)
set(VELORA_DEB_VERSION ${PROJECT_VERSION}-${VELORA_DEB_RELEASE})

install(TARGETS velora RUNTIME DESTINATION bin COMPONENT core)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/ DESTINATION share/velora COMPONENT core)
install(FILES ${VELORA_PACKAGING_DIR}/velora.service DESTINATION lib/systemd/system COMPONENT core)
install(FILES ${VELORA_PACKAGING_DIR}/velora.logrotate DESTINATION /etc/logrotate.d RENAME velora COMPONENT core)

# The manual pages: velora(1) from `velora help` and each `velora <command>
# --help` within its written sections, velora-gui(1) as written.
set(VELORA_MANPAGE ${CMAKE_BINARY_DIR}/velora.1.gz)
add_custom_command(
  OUTPUT ${VELORA_MANPAGE}
  COMMAND sh ${VELORA_PACKAGING_DIR}/make-manpage.sh $<TARGET_FILE:velora> ${VELORA_MANPAGE} ${PROJECT_VERSION}
  DEPENDS velora ${VELORA_PACKAGING_DIR}/make-manpage.sh
  COMMENT "Writing the manual page of velora")
set(VELORA_GUI_MANPAGE ${CMAKE_BINARY_DIR}/velora-gui.1.gz)
configure_file(${VELORA_PACKAGING_DIR}/velora-gui.1.in ${CMAKE_BINARY_DIR}/velora-gui.1 @ONLY)
# The Debian changelog, its newest entry naming this version.
configure_file(${VELORA_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/changelog.Debian @ONLY)
set(VELORA_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${VELORA_GUI_MANPAGE} ${VELORA_CHANGELOG}
  COMMAND sh -c "gzip -9n < velora-gui.1 > velora-gui.1.gz"
  COMMAND sh -c "gzip -9n < changelog.Debian > changelog.Debian.gz"
  DEPENDS ${CMAKE_BINARY_DIR}/velora-gui.1 ${CMAKE_BINARY_DIR}/changelog.Debian
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Compressing the manual page of velora-gui and the changelog"
  VERBATIM)
add_custom_target(velora_manpage ALL DEPENDS ${VELORA_MANPAGE} ${VELORA_GUI_MANPAGE} ${VELORA_CHANGELOG})
install(FILES ${VELORA_MANPAGE} DESTINATION share/man/man1 COMPONENT core)
install(FILES ${VELORA_PACKAGING_DIR}/copyright ${VELORA_CHANGELOG} DESTINATION share/doc/velora COMPONENT core)

set(CPACK_COMPONENTS_ALL core)
if(TARGET velora-gui)
  install(TARGETS velora-gui RUNTIME DESTINATION bin COMPONENT gui)
  install(FILES ${VELORA_GUI_MANPAGE} DESTINATION share/man/man1 COMPONENT gui)
  install(FILES ${VELORA_PACKAGING_DIR}/velora-gui.desktop DESTINATION share/applications COMPONENT gui)
  install(FILES ${VELORA_PACKAGING_DIR}/velora-gui.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT gui)
  install(FILES ${VELORA_PACKAGING_DIR}/copyright ${VELORA_CHANGELOG} DESTINATION share/doc/velora-gui COMPONENT gui)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME velora)
set(CPACK_PACKAGE_VENDOR "Velora SMD")
set(CPACK_PACKAGE_CONTACT "Velora SMD <support@velora-smd.com.au>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELORA_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_CORE_PACKAGE_NAME velora)
set(CPACK_DEBIAN_CORE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CORE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_CORE_PACKAGE_SUGGESTS "velora-gui, logrotate")
set(CPACK_DEBIAN_CORE_PACKAGE_CONTROL_EXTRA
    ${VELORA_PACKAGING_DIR}/postinst ${VELORA_PACKAGING_DIR}/prerm ${VELORA_PACKAGING_DIR}/postrm
    ${VELORA_PACKAGING_DIR}/conffiles)
# One string each: the synopsis, then the extended description.
set(CPACK_DEBIAN_CORE_DESCRIPTION "Secure Message Delivery node for clinical documents
Sends, receives and looks up clinical documents for Australian healthcare
organisations by Secure Message Delivery (ATS 5822): sealed SOAP 1.2
deliver requests over mutual TLS, its own receiving endpoints, transport
responses and HI Service lookups. This package holds the command line
velora and the systemd service that runs the node headless.")
set(CPACK_DEBIAN_GUI_PACKAGE_NAME velora-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "velora (= ${VELORA_DEB_VERSION})")
set(CPACK_DEBIAN_GUI_DESCRIPTION "Secure Message Delivery node for clinical documents - desktop window
The Qt window of the Velora SMD node: profiles and certificates, the
event log, HPI-O searches at the HI Service, the receiving endpoints and
the background send and receive cycle of a profile.")
include(CPack)

# The package test reuses this build tree: it packs what is built, unpacks
# each package into a throw-away root and checks the files and the unit.
if(VELORA_TESTS)
  add_test(NAME package.deb
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND})
  set_tests_properties(package.deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
