#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each for a bounded time on a copy of its seed corpus.
# A crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
seconds="${1:-45}"
# clang 16 is the first whose C++ support covers std::expected as libstdc++ 12 ships it.
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZERS=ON >/dev/null
cmake --build build-fuzz --target fuzzers
status=0
while read -r name corpus; do
  [ -n "$name" ] || continue
  binary="$(find "$root/build-fuzz" -name "$name" -type f -executable | head -n 1)"
  work="$(mktemp -d)"
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  if ! (cd "$work" && "$binary" -max_total_time="$seconds" -rss_limit_mb=4096 "$work" >"$work.log" 2>&1); then
    echo "fuzz target $name failed:"; tail -n 60 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done < build-fuzz/fuzzers.txt
exit $status
