#!/usr/bin/env bash
# Installs every Debian 12 package the build and the tests need. Run as root.
set -euo pipefail

packages=(
    # toolchain
    build-essential g++ cmake ninja-build ccache pkg-config git
    # libraries of QuenvarCore
    libcurl4-openssl-dev libssl-dev libicu-dev nlohmann-json3-dev libexpat1-dev
    # helper: rtnetlink, sd-login/sd-bus, and the outside programs it runs
    libnl-3-dev libnl-route-3-dev libsystemd-dev curl iproute2 nftables libglib2.0-bin gsettings-desktop-schemas
    # tests: private message buses for the desktop-setting stand-ins, and dconf behind root's session bus in the
    # daemon's end-to-end world (the GNOME proxy settings must really be stored there)
    dbus-daemon dconf-service dconf-gsettings-backend
    # tests: GoogleTest, the test PKI and the formatting check
    libgtest-dev libgmock-dev googletest openssl ca-certificates clang-format
    # fuzzing
    clang libclang-rt-14-dev
)

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
