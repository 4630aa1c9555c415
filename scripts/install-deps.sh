#!/usr/bin/env bash
# Installs every Debian 12 package the build and the tests need. Run as root.
set -euo pipefail

packages=(
    # toolchain
    build-essential g++ cmake ninja-build ccache pkg-config git
    # libraries of QuenvarCore
    libcurl4-openssl-dev libssl-dev libicu-dev nlohmann-json3-dev libexpat1-dev
    # helper: rtnetlink, sd-login/sd-bus, nftables in-process, and the outside programs it runs (gsettings reads and
    # dconf writes the desktop's proxy settings)
    libnl-3-dev libnl-route-3-dev libsystemd-dev libnftables-dev curl iproute2 libglib2.0-bin dconf-cli
    gsettings-desktop-schemas
    # tests: nft looks at the redirect table from outside
    nftables
    # tests: private message buses for the desktop settings (dconf behind a user's session bus, in the unit tests and
    # the daemon's end-to-end world) and for a logind stand-in
    dbus-daemon dconf-service dconf-gsettings-backend
    # tests: GoogleTest, the test PKI and the formatting check
    libgtest-dev libgmock-dev googletest openssl ca-certificates clang-format
    # the helper's installation: the administrator prompt, and the Debian package's dependency list (cpack -G DEB)
    pkexec dpkg-dev
    # fuzzing
    clang libclang-rt-14-dev
    # the desktop application: Qt 6.4, QCoro and the QML modules it imports (the UI tests' QtTest included)
    qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev qt6-tools-dev qt6-l10n-tools qcoro-qt6-dev
    qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-controls qml6-module-qtquick-templates
    qml6-module-qtquick-layouts qml6-module-qtquick-shapes qml6-module-qtqml-workerscript
    qml6-module-qt-labs-platform qml6-module-qt-labs-settings qml6-module-qttest
    # the real window's tests: an X server of their own, the interface font and the flags
    xvfb fonts-dejavu-core fonts-noto-color-emoji
)

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
