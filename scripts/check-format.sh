#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from what .clang-format makes of
# it, and names each such file. The column limit is 120; clang-format cannot
# break raw string literals (the test fixtures' templates and JSON), so those
# may run longer.
#
#   bash scripts/check-format.sh            every tracked C++ file
#   bash scripts/check-format.sh FILE...    only these
set -euo pipefail
cd "$(dirname "$0")/.."

fmt="$(command -v clang-format-14 || command -v clang-format || true)"
if [[ -z "$fmt" ]]; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi

bad=()
for f in "${files[@]}"; do
  [[ -f "$f" ]] || continue
  if ! "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done

if ((${#bad[@]})); then
  echo "check-format: ${#bad[@]} file(s) differ from .clang-format; run: $fmt -i <file>" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format has them"
