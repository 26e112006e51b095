#!/usr/bin/env bash
# Checks that every tracked C and C++ source is formatted as .clang-format
# says; prints the offending places and fails otherwise. Changes nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-22}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.inc')
if [ ${#files[@]} -eq 0 ]; then
  exit 0
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P "$(nproc)" "$clang_format" --dry-run -Werror
echo "check-format: ${#files[@]} files formatted"
