#!/usr/bin/env bash
# Compiles the whole tree, tests included, in two more configurations than
# the test build, with warnings as errors: GCC in Release (-O3 warns where
# other levels do not) and clang in Debug. Nothing is run. Each has a build
# folder of its own (build-gcc-release, build-clang-debug). BUILD_JOBS sets
# the parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# configure_and_build DIR CC CXX BUILD_TYPE. The compilers come from CC and
# CXX, which CMake reads when it first configures the folder only, so a
# second run builds just what changed.
configure_and_build() {
  local dir=$1
  CC=$2 CXX=$3 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$4" -DORVN_WERROR=ON \
    "${launcher[@]}" >/dev/null
  cmake --build "$dir" --parallel "${BUILD_JOBS:-$(nproc)}"
  echo "build-configs: $dir compiles warning-free"
}
configure_and_build build-gcc-release gcc g++ Release
configure_and_build build-clang-debug clang clang++ Debug
