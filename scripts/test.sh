#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then builds
# every test that starts threads and every GPU test (with the fake GPU
# libraries and the tools they run) with ThreadSanitizer, and the whole suite
# with AddressSanitizer and UndefinedBehaviorSanitizer (leaks included) and
# the fuzz targets on that library, and runs them; last the format check.
# Each stage says how long it took.
#
# XELRT_TEST_STAGES picks stages (default: "plain tsan asan fuzz format"); the
# fuzz stage builds into the AddressSanitizer stage's folder.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=${XELRT_TEST_STAGES:-plain tsan asan fuzz format}
jobs=$(nproc)
# LLVM's signal handling swaps a thread's alternate signal stack for its own,
# which the sanitizer's thread exit would then fail to unmap.
asan_env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:use_sigaltstack=0 UBSAN_OPTIONS=print_stacktrace=1)
# The AddressSanitizer build is also the fuzz targets' build: its library is
# compiled for libFuzzer's coverage (the other programs are unaffected).
asan_config=(-DXELRT_SANITIZE_ADDRESS=ON -DXELRT_BUILD_BENCHMARKS=OFF -DXELRT_BUILD_FUZZERS=ON
  -DXELRT_FUZZ_SECONDS=20)

stage_start=0
begin_stage() {
  echo "== $1"
  stage_start=$SECONDS
}
end_stage() {
  echo "== $1: $((SECONDS - stage_start)) s"
}
wants() {
  [[ " $stages " == *" $1 "* ]]
}

bash scripts/setup.sh

if wants plain; then
  begin_stage "Build and every test"
  scripts/build.sh
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
  end_stage "Build and every test"
fi

if wants tsan; then
  begin_stage "ThreadSanitizer run of every test that starts threads and every GPU test"
  XELRT_BUILD_DIR=build-tsan scripts/build.sh -DXELRT_SANITIZE_THREAD=ON -DXELRT_TSAN_ONLY=ON \
    -DXELRT_BUILD_BENCHMARKS=OFF -DXELRT_BUILD_TOOLS=OFF
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900
  end_stage "ThreadSanitizer"
fi

if wants asan; then
  begin_stage "AddressSanitizer and UndefinedBehaviorSanitizer run of the whole suite"
  # The telemetry collector's npm packages live in each build folder.
  XELRT_BUILD_DIR=build-asan bash scripts/setup.sh
  XELRT_BUILD_DIR=build-asan scripts/build.sh "${asan_config[@]}"
  env "${asan_env[@]}" ctest --test-dir build-asan -LE fuzz --output-on-failure -j "$jobs" --timeout 900
  end_stage "AddressSanitizer"
fi

if wants fuzz; then
  begin_stage "Fuzz targets, each briefly on its seed corpus"
  XELRT_BUILD_DIR=build-asan scripts/build.sh "${asan_config[@]}"
  env "${asan_env[@]}" ctest --test-dir build-asan -L fuzz --output-on-failure -j "$jobs" --timeout 300
  end_stage "Fuzz targets"
fi

if wants format; then
  begin_stage "Formatting of every C and C++ source"
  scripts/check-format.sh
  end_stage "Formatting"
fi
