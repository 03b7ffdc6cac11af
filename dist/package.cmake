# The Debian package: cpack -G DEB in the build tree makes
# zevuzizu-watchdog_<version>_<arch>.deb of what cmake --install puts in
# place, with the manual page and the unit under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zevuzizu-watchdog)
set(CPACK_PACKAGE_VENDOR Velmorand)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "start-up program and watchdog of the ZEVUzizu message-queue worker")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps /opt/velmorand/bin/velmorand --zevuzizu, the message-queue worker of the Velmorand mail server, running: one instance, restarts paced while the worker fails quickly, stop and restart by signal, reports in the mail log.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmorand mail server team <mail-team@velmorand.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
# The C library comes from dpkg-shlibdeps; the unit's reload runs /bin/kill.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
