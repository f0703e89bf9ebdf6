#!/usr/bin/env bash
# Runs the console's browser tests with Node's test runner. Exit status 77
# tells ctest they were skipped: without Node.js 20 or newer they cannot run,
# and they must never count as passed then.
set -uo pipefail
cd "$(dirname "$0")"

if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node not found; the admin console's browser tests need Node.js 20 or newer"
  exit 77
fi
major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
if [ "$major" -lt 20 ]; then
  echo "SKIP: Node.js $(node --version) is older than 20; the admin console's browser tests need 20 or newer"
  exit 77
fi
if [ ! -f node_modules/playwright-core/package.json ]; then
  echo "playwright-core is not installed in tests/adminui: run scripts/setup test" >&2
  exit 1
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "/usr/bin/chromium is missing: run scripts/setup test" >&2
  exit 1
fi
exec node --test --test-concurrency=2 --test-reporter=tap ./*.test.mjs
