#!/usr/bin/env bash
# Generates a throw-away corpus of varied messages and runs the parsing benchmark on it.
# Usage: engine/core/mime/bench/run_bench.sh [COUNT] [benchmark flags...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
count="${1:-3000}"
shift || true
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
/usr/bin/python3 "$here/gen_corpus.py" "$corpus" "$count"
cmake --build "$root/build" --target mime_bench >/dev/null
bench="$(find "$root/build" -name mime_bench -type f -executable | head -n 1)"
"$bench" --corpus="$corpus" "$@"
