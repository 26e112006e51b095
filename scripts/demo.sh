#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo host program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
scripts/build.sh
# The crash handler lies beside the library; the search path finds it.
PATH="$PWD/build:$PATH" build/tools/xelrt-demo/xelrt-demo "$@"
