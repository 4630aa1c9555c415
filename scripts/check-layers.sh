#!/usr/bin/env bash
# Fails when a QuenvarCore module includes a module above it. The order is that of quenvarCoreModules in
# QuenvarCore/CMakeLists.txt; docs/architecture.md explains it.
set -euo pipefail
cd "$(dirname "$0")/.."
order=$(sed -n 's/^set(quenvarCoreModules \(.*\))$/\1/p' QuenvarCore/CMakeLists.txt)
[ -n "$order" ] || { echo "quenvarCoreModules not found in QuenvarCore/CMakeLists.txt" >&2; exit 1; }
declare -A rank
index=0
for module in $order; do
    rank[$module]=$index
    index=$((index + 1))
done
status=0
for module in $order; do
    [ -d "QuenvarCore/$module" ] || continue
    while IFS=: read -r file line include; do
        target=$(sed -E 's/.*"QuenvarCore\/([A-Za-z]+)\/.*/\1/' <<<"$include")
        if [ -z "${rank[$target]+x}" ]; then
            echo "$file:$line: includes unknown module $target" >&2
            status=1
        elif [ "${rank[$target]}" -gt "${rank[$module]}" ]; then
            echo "$file:$line: $module includes $target, which comes after it" >&2
            status=1
        fi
    done < <(grep -rnE '^#include "QuenvarCore/[A-Za-z]+/' "QuenvarCore/$module" || true)
done
# The library knows nothing of the programs above it.
if grep -rnE '^#include "(helper|runtime|QuenvarVPN|tests)/' QuenvarCore; then
    echo "QuenvarCore includes a program or the tests" >&2
    status=1
fi
exit $status
