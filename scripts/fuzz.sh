#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each for a bounded time on a copy of its seed corpus.
# A crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
seconds="${1:-45}"
# clang 16 implements what libstdc++ 12's <expected> needs but does not announce it in
# __cpp_concepts, so the header would hide std::expected; state the level it does implement.
# The sanitizers' reports need only line tables, and -O1 compiles a sixth faster than -O2 under
# the sanitizers while still finding what they find.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZERS=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" >/dev/null
cmake --build build-fuzz --target fuzzers
# The build already stops at the first report; the options say the same at run time, so a
# target built elsewhere cannot let a report pass either.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Targets run side by side, one per core, so the whole run stays short as targets are added.
jobs="$(nproc)"
results="$(mktemp -d)"
fuzz_one() {
  local name="$1" corpus="$2" binary work
  binary="$(find "$root/build-fuzz" -name "$name" -type f -executable | head -n 1)"
  work="$(mktemp -d)"
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  if ! (cd "$work" && "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 "$work" >"$work.log" 2>&1); then
    { echo "fuzz target $name failed:"; tail -n 60 "$work.log"; } >"$results/$name.failed"
  fi
  rm -rf "$work" "$work.log"
}
while read -r name corpus; do
  [ -n "$name" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$name" "$corpus" &
done < build-fuzz/fuzzers.txt
wait
status=0
for failed in "$results"/*.failed; do
  [ -e "$failed" ] || continue
  cat "$failed"
  status=1
done
rm -rf "$results"
exit $status
