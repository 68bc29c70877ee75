#!/usr/bin/env bash
# Builds the Debian package of kithsail for daily use: a release build
# installed under /usr, packed by CPack with its library dependencies
# computed by dpkg-shlibdeps. Install the result with
#   sudo apt-get install ./kithsail_*.deb
# The package lands in the current directory; the build in build-package/.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
out=$PWD
build=${KITHSAIL_PACKAGE_BUILD_DIR:-$src/build-package}

"$src/scripts/setup.sh"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKITHSAIL_TESTS=OFF -DKITHSAIL_BENCH=OFF "${launcher[@]}"
cmake --build "$build" --target kithsail
(cd "$build" && cpack -G DEB)
cp "$build"/kithsail_*.deb "$out"/
ls "$out"/kithsail_*.deb
