#!/usr/bin/env bash
# Installs the dependencies, builds the agent and runs it in the foreground,
# headless. Extra arguments go to the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)" --target orvn-browser-linux
exec ./build/cmd/orvn-browser-linux/orvn-browser-linux --no-tray "$@"
