# The Debian package: `cpack -G DEB` in a build folder. It holds the command
# line, the window (when built), the installation data, the manual page made
# from the program's own help texts, and the systemd unit that runs the node
# as the unprivileged user velora on /var/lib/velora.

set(VELORA_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS velora RUNTIME DESTINATION bin)
if(TARGET velora-gui)
  install(TARGETS velora-gui RUNTIME DESTINATION bin)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/ DESTINATION share/velora)
install(FILES ${VELORA_PACKAGING_DIR}/velora.service DESTINATION lib/systemd/system)

# The manual page, from `velora help` and each `velora <command> --help`.
set(VELORA_MANPAGE ${CMAKE_BINARY_DIR}/velora.1.gz)
add_custom_command(
  OUTPUT ${VELORA_MANPAGE}
  COMMAND sh ${VELORA_PACKAGING_DIR}/make-manpage.sh $<TARGET_FILE:velora> ${VELORA_MANPAGE} ${PROJECT_VERSION}
  DEPENDS velora ${VELORA_PACKAGING_DIR}/make-manpage.sh
  COMMENT "Writing the manual page of velora")
add_custom_target(velora_manpage ALL DEPENDS ${VELORA_MANPAGE})
install(FILES ${VELORA_MANPAGE} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velora)
set(CPACK_PACKAGE_VENDOR "Velora SMD")
set(CPACK_PACKAGE_CONTACT "Velora SMD <support@velora-smd.com.au>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Secure Message Delivery node for clinical documents")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VELORA_PACKAGING_DIR}/postinst ${VELORA_PACKAGING_DIR}/prerm ${VELORA_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package test reuses this build tree: it packs what is built, unpacks it
# into a throw-away root and checks the files and the unit.
if(VELORA_TESTS)
  add_test(NAME package.deb
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND})
  set_tests_properties(package.deb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
