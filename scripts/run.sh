#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs what exists so far.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then bash scripts/install-deps.sh; else sudo bash scripts/install-deps.sh; fi
cmake --preset default
cmake --build --preset default
# The helper daemon is built; it is installed and driven by hand (README), as nothing drives it until the
# application joins: what runs today is the unit tests.
echo "Built QuenvarCore, QuenvarVPNHelper, the stand-in cores and the tests; running the unit tests."
ctest --preset default -L unit
