# Shared set-up of the project's scripts: installs the Debian packages the build needs
# (only those missing), then configures and builds one build tree.
# Sourced by scripts/demo, scripts/test and scripts/bench.

set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Everything the build, the tests and the tools use, by Debian package name.
PACKAGES=(
  build-essential g++-multilib cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev umockdev libumockdev-dev
  libcli11-dev libcfitsio-dev libpng-dev
  python3 python3-numpy python3-astropy fitsverify
  dpkg-dev debhelper lintian help2man
)

# The normal tree (build/) is the optimised build users and distributions make, with
# the benchmarks, so scripts/test, scripts/demo and scripts/bench share one tree and the
# suite checks what users run. The sanitizer trees keep RelWithDebInfo for their traces.
NORMAL_TREE_ARGS=(-DCMAKE_BUILD_TYPE=Release -DVANTOR_BUILD_BENCHMARKS=ON -DVANTOR_SANITIZER=)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# build_tree DIR [-DNAME=VALUE...]: configure once, then build incrementally. The
# scripts' trees keep warnings as errors (VANTOR_WERROR); later settings override the
# defaults, as on cmake's command line.
build_tree() {
  local dir="$1"
  shift
  local settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON "$@")
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "${settings[@]}"
  else
    # A tree configured earlier with other settings (by an older script or by hand) is
    # brought to these ones.
    local -A wanted=()
    local setting name
    for setting in "${settings[@]}"; do
      name="${setting#-D}"
      wanted["${name%%=*}"]="${setting#*=}"
    done
    for name in "${!wanted[@]}"; do
      if ! grep -qxE "${name}:[A-Z]+=${wanted[$name]}" "$dir/CMakeCache.txt"; then
        cmake "$dir" "${settings[@]}"
        break
      fi
    done
  fi
  cmake --build "$dir" -j "$(nproc)"
}
