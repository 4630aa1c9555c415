#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs what exists so far.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then bash scripts/install-deps.sh; else sudo bash scripts/install-deps.sh; fi
cmake --preset default
cmake --build --preset default
# No program is built yet: the helper and the application join later. What runs today is the core library's
# unit tests.
echo "Built QuenvarCore and its tests; running the unit tests."
ctest --preset default -L unit
