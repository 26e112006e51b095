#!/usr/bin/env bash
# Configures and builds the project into build/ (or $XELRT_BUILD_DIR).
# Extra arguments go to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${XELRT_BUILD_DIR:-build}
compiler_args=()
# clang 22 builds this code two to three times faster than g++.
if command -v clang++-22 >/dev/null 2>&1; then
  compiler_args=(-DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22)
fi

cmake -S . -B "$build_dir" -G Ninja "${compiler_args[@]}" "$@" >/dev/null
cmake --build "$build_dir" ${XELRT_BUILD_TARGETS:+--target $XELRT_BUILD_TARGETS}
