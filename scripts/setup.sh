#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  llvm-22-dev llvm-22-tools llvm-22-runtime libmlir-22-dev mlir-22-tools libclang-22-dev clang-22
  lld-22 # ld.lld-22: links AMD GPU objects of code-object version 6
  clang-format-22
  libxxhash-dev libzstd-dev zlib1g-dev libcurl4-openssl-dev libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libjemalloc-dev libmimalloc-dev libgoogle-perftools-dev
  libclang-rt-22-dev binutils python3
  nodejs
  b3sum
  llvm-14 # llvm-dis-14: the typed-pointer reader of the AIR writer tests
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The telemetry tests' loopback collector decodes OTLP requests with the
# generated decoders of one npm package, pinned with its lock file and
# installed into the build folder (never globally).
install_node_peers() {
  local root build_dir
  root=$(cd "$(dirname "$0")/.." && pwd)
  build_dir=${XELRT_BUILD_DIR:-build}
  case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
  local dir="$build_dir/node" source="$root/test/telemetry/collector"
  if [ -f "$dir/node_modules/@opentelemetry/otlp-transformer/package.json" ] &&
    cmp -s "$source/package-lock.json" "$dir/package-lock.json"; then
    return
  fi
  echo "setup: installing the collector's npm packages into $dir"
  mkdir -p "$dir"
  cp "$source/package.json" "$source/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund)
}

if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  install_node_peers
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_node_peers
