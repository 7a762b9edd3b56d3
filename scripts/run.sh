#!/usr/bin/env bash
# Sets up the machine, builds the installation folder and starts the service on 127.0.0.1:50051.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup.sh"
bash "$repo/scripts/build.sh" release
exec "$repo/build/release/stage/plimo" "${@:-127.0.0.1:50051}"
