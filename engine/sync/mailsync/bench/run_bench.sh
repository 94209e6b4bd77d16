#!/usr/bin/env bash
# Times the engine's first sync, a pass with nothing new and passes after 200 flag changes (seven
# rounds, each beside mbsync's) against mbsync (isync) on the same loopback Dovecot filled with a
# generated corpus, and pushes of 10,000 queued flag changes on one folder (three rounds) beside a
# plain client that sends the same UID STORE over the folder's UID set.
# Usage: engine/sync/mailsync/bench/run_bench.sh [COUNT] [FOLDERS] [first|flags|push]   (defaults: 20000
# messages, 20 folders; "first" times only the engine's first sync, for profiling; "flags" only the
# engine's flag passes; "push" leaves mbsync out)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
cmake --build "$root/build" --target sync_bench >/dev/null
bench="$(find "$root/build" -name sync_bench -type f -executable | head -n 1)"
"$bench" "$here/gen_maildir.py" "${1:-20000}" "${2:-20}" ${3:+"$3"}
