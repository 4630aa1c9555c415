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
    # fuzzing
    clang libclang-rt-14-dev
)

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
