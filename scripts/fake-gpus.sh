#!/usr/bin/env bash
# Runs COMMAND... against the fake GPU machine of the build tree: its fake
# CUDA driver, NVML, PTX compiler, HIP and HSA libraries come first on
# LD_LIBRARY_PATH, its amd-smi first on PATH. XELRT_FAKE_GPU_CONFIG may name a
# machine description and XELRT_FAKE_GPU_CALL_LOG a file that receives every
# call (see test/fakes/gpu/FakeGpuMachine.h); the XELRT_FAKE_AMD_SMI_ variables
# tell amd-smi what to say (see test/fakes/gpu/FakeAmdSmi.cpp). Build the
# fakes first:
#   XELRT_BUILD_TARGETS=xelrt_fake_gpus scripts/build.sh
# Example: scripts/fake-gpus.sh build/tools/xelrt-info/xelrt-info devices
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: scripts/fake-gpus.sh COMMAND [ARGUMENT...]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${XELRT_BUILD_DIR:-build}
case $build_dir in
  /*) ;;
  *) build_dir=$root/$build_dir ;;
esac
fakes=$build_dir/test/fakes/gpu/lib
if [ ! -e "$fakes/libcuda.so.1" ]; then
  echo "scripts/fake-gpus.sh: no fake GPU libraries in $fakes (build the target xelrt_fake_gpus)" >&2
  exit 1
fi
export LD_LIBRARY_PATH=$fakes${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
# The fake amd-smi (see test/fakes/gpu/FakeAmdSmi.cpp) answers the HIP health check.
tools=$build_dir/test/fakes/gpu/bin
if [ -x "$tools/amd-smi" ]; then
  export PATH=$tools${PATH:+:$PATH}
fi
exec "$@"
