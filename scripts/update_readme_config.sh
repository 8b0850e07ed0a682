#!/usr/bin/env bash
# Regenerates the configuration reference in README.md (the text between the
# config-reference markers) from the library's key table.
#
#   bash scripts/update_readme_config.sh [build-directory]
#
# The test unit_readme_config_test fails while the README differs from it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-readme}
readme="$root/README.md"
begin='<!-- config-reference:begin'
end='<!-- config-reference:end -->'

grep -q "^$begin" "$readme" || { echo "update_readme_config: no '$begin' line in $readme" >&2; exit 1; }
grep -qx "$end" "$readme" || { echo "update_readme_config: no '$end' line in $readme" >&2; exit 1; }

cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target ravlyn_config_reference >/dev/null

table=$(mktemp)
next=$(mktemp)
trap 'rm -f "$table" "$next"' EXIT
"$build/tools/ravlyn_config_reference" >"$table"

awk -v begin="$begin" -v end="$end" -v table="$table" '
  index($0, begin) == 1 { print; while ((getline line < table) > 0) print line; skipping = 1; next }
  $0 == end { skipping = 0 }
  !skipping { print }
' "$readme" >"$next"

if cmp -s "$next" "$readme"; then
  echo "update_readme_config: README.md is up to date"
else
  cat "$next" >"$readme"
  echo "update_readme_config: README.md updated"
fi
