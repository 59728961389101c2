#!/usr/bin/env bash
# Installs what the tests need and runs every test: the C++ core tests (plain,
# then under AddressSanitizer and UndefinedBehaviorSanitizer) and the Python
# tests against an installed quarrow.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq libgtest-dev >/dev/null
fi

python3 -m venv .venv
PY="$PWD/.venv/bin/python"
$PY -m pip install -q --disable-pip-version-check '.[test]' 'tbb-devel==2023.2.0' cmake ninja

jobs=$(nproc)
for variant in plain sanitize; do
  flags=(-DQUARROW_BUILD_TESTS=ON -DQUARROW_BUILD_MODULE=OFF -DPython_EXECUTABLE="$PY" -G Ninja)
  if [ "$variant" = sanitize ]; then
    flags+=(-DQUARROW_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  else
    flags+=(-DCMAKE_BUILD_TYPE=Release)
  fi
  .venv/bin/cmake -S . -B "build/tests-$variant" "${flags[@]}" >/dev/null
  .venv/bin/cmake --build "build/tests-$variant" -j "$jobs"
  .venv/bin/ctest --test-dir "build/tests-$variant" --output-on-failure -j "$jobs"
done

$PY -m pytest -q tests/python
