# The Debian package: the signed bundle under /opt/QuenvarVPN, the desktop entry and its icon. The libraries it needs
# come from dpkg-shlibdeps; the QML modules the views import and the desktop's platform plugins are named, as no
# linker sees them; pkexec asks for the administrator and openssl checks the bundle's signature as root.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quenvar-vpn")
set(CPACK_PACKAGE_VERSION "${QUENVAR_APP_VERSION}")
set(CPACK_PACKAGE_CONTACT "Quenvar <support@quenvar.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quenvar VPN client")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${QUENVAR_BUILD_NUMBER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, openssl, bash, coreutils, findutils, sed, qml6-module-qtquick, \
qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, \
qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qt6-qpa-plugins")
# The bundle's files are its signed bytes: nothing may strip them.
set(CPACK_STRIP_FILES OFF)
include(CPack)
