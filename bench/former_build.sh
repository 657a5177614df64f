#!/usr/bin/env bash
# Builds the optimised zub of another revision (the "before" of a side-by-side benchmark) from a
# copy of its tree, and prints the executable's path on standard output (the build's own output
# goes to standard error).
#
#   bench/former_build.sh REF [DIR] [JOBS]     (default DIR: build-former, JOBS: nproc)
set -euo pipefail

ref="${1:?usage: former_build.sh REF [DIR] [JOBS]}"
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="$(mkdir -p "${2:-$here/build-former}" && cd "${2:-$here/build-former}" && pwd)"
jobs="${3:-$(nproc)}"
commit="$(git -C "$here" rev-parse --verify "$ref^{commit}")"

# The copy is made anew only when the revision changed; the build tree is kept for ccache.
if [ "$(cat "$dir/commit" 2>/dev/null)" != "$commit" ]; then
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  git -C "$here" archive "$commit" | tar -x -C "$dir/src"
  echo "$commit" >"$dir/commit"
fi
{
  cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$dir/build" --target zub -j "$jobs"
} >&2
echo "$dir/build/zub"
