#!/usr/bin/env bash
# Times the engine's first sync, a pass with nothing new and a pass after 200 flag changes against
# mbsync (isync) on the same loopback Dovecot filled with a generated corpus, and the push of 10,000
# queued flag changes on one folder.
# Usage: engine/sync/mailsync/bench/run_bench.sh [COUNT] [FOLDERS] [first]   (defaults: 20000 messages, 20 folders;
# "first" times only the engine's first sync, for profiling)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
cmake --build "$root/build" --target sync_bench >/dev/null
bench="$(find "$root/build" -name sync_bench -type f -executable | head -n 1)"
"$bench" "$here/gen_maildir.py" "${1:-20000}" "${2:-20}" ${3:+"$3"}
