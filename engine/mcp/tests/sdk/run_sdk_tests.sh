#!/usr/bin/env bash
# Runs the protocol client tests against the engine program named by $1, installing the pinned
# client from the committed lockfile on first use.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/@modelcontextprotocol/sdk ]; then npm ci --no-audit --no-fund >/dev/null; fi
AGENT_TEST_ENGINE="$1" exec node --test --test-concurrency=1 agent_client.test.mjs
