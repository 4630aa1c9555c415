#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and starts the application. Arguments go to QuenvarVPN:
#   scripts/run.sh                              the application's window
#   scripts/run.sh --render-preview out.png     a picture of the main window, then exit (no display needed)
#   scripts/run.sh --verify-native-pilot        the bundle's self-check
set -euo pipefail
caller="$PWD"
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then bash scripts/install-deps.sh; else sudo bash scripts/install-deps.sh; fi
cmake --preset default
cmake --build --preset default
application="$PWD/build/default/QuenvarVPN/bundle/QuenvarVPN"
# Relative paths in the arguments are the caller's.
cd "$caller"
exec "$application" "$@"
