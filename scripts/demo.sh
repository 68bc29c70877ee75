#!/usr/bin/env bash
# Installs what is missing, builds kithsail and runs it on the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
./build/kithsail -c example/config showconfig
