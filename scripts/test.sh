#!/usr/bin/env bash
# Builds the default preset and runs every test: unit tests, and the end-to-end tests (root only; they skip
# with their reason otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/default/CMakeCache.txt ] || cmake --preset default
cmake --build --preset default
ctest --preset default
