#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then builds
# every test that starts threads and every GPU test (with the fake GPU
# libraries and the tools they run) with ThreadSanitizer, and the whole suite
# with AddressSanitizer and UndefinedBehaviorSanitizer (leaks included), and
# runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

scripts/build.sh
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

echo "== ThreadSanitizer run of every test that starts threads and every GPU test"
XELRT_BUILD_DIR=build-tsan scripts/build.sh -DXELRT_SANITIZE_THREAD=ON -DXELRT_TSAN_ONLY=ON \
  -DXELRT_BUILD_BENCHMARKS=OFF -DXELRT_BUILD_TOOLS=OFF
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900

echo "== AddressSanitizer and UndefinedBehaviorSanitizer run of the whole suite"
# The telemetry collector's npm packages live in each build folder.
XELRT_BUILD_DIR=build-asan bash scripts/setup.sh
XELRT_BUILD_DIR=build-asan scripts/build.sh -DXELRT_SANITIZE_ADDRESS=ON -DXELRT_BUILD_BENCHMARKS=OFF
# LLVM's signal handling swaps a thread's alternate signal stack for its own,
# which the sanitizer's thread exit would then fail to unmap.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:use_sigaltstack=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900

echo "== Fuzz targets, each briefly on its seed corpus (on the AddressSanitizer build's library)"
# Only adds the fuzz folder to that build: its other settings stay as above.
XELRT_BUILD_DIR=build-asan \
  XELRT_BUILD_TARGETS="ConfigParserFuzzer DebugOptionsFuzzer RunfilesManifestFuzzer TensorPrintFuzzer RecorderAttributesFuzzer" \
  scripts/build.sh -DXELRT_BUILD_FUZZERS=ON -DXELRT_FUZZ_SECONDS=20
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:use_sigaltstack=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L fuzz --output-on-failure -j "$jobs" --timeout 300

echo "== Formatting of every C and C++ source"
scripts/check-format.sh
