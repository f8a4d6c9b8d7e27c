# The Debian package (cpack -G DEB in a build tree): everything the install
# rules place, with the maintainer scripts of packaging/debian that create
# the service user and the state folders and register the module.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zxwmisys)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZXWmiSys maintainers <zxwmisys@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Server management instrumentation: providers, object manager and CIM-XML server")
set(CPACK_PACKAGE_DESCRIPTION
    "An in-process provider module for the QRT namespace (management log, system ROM firmware, chassis, computer system health, power management, operating system), the object manager that hosts it, the command lines zxwmi and zxsim and the CIM-XML server zxcimd.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the service user; systemd-run and systemctl carry the real
# shutdown when it is configured.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
