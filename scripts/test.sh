#!/usr/bin/env bash
# Set-up, build, then the whole test suite on Debian's interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec /usr/bin/python3 -m pytest "$@"
