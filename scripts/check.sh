#!/usr/bin/env bash
# Set-up, build, then one whole check of this machine with the stand-in driver.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHONPATH=build/python exec /usr/bin/python3 driver/check.py "$@"
