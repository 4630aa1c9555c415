#!/usr/bin/env bash
# Fails when any C++ file differs from what clang-format 14 makes of it with the repository's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format
command -v clang-format-14 >/dev/null && format=clang-format-14
"$format" --version | grep -q 'version 14\.' || { echo "clang-format 14 is needed" >&2; exit 1; }
git ls-files -z -- '*.h' '*.cpp' | xargs -0 -r "$format" --dry-run --Werror
