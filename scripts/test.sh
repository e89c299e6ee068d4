#!/usr/bin/env bash
# Runs every test: the C++ tests, the Python tests against the package installed from
# its manylinux wheel, that wheel again in a fresh venv (scripts/check-wheel.sh), the C++
# tests again under AddressSanitizer with UndefinedBehaviorSanitizer, and the engine
# stress test under ThreadSanitizer.
# Installs whatever is missing first.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python="${PYTHON:-python3}"
jobs="$(nproc 2>/dev/null || echo 2)"
cd "$root"

step() { printf '\n==> %s\n' "$*"; }

step "Installing dependencies"
bash scripts/bootstrap.sh

# The tests run against the wheel that users install: built once, repaired into a
# manylinux wheel, installed here, and tried again later in a fresh venv.
step "Building the wheel (pip wheel, auditwheel repair)"
PYTHON="$python" bash scripts/check-wheel.sh build
wheels=(build/wheel/dist/quillfen-*manylinux*.whl)

step "Installing the quillfen package from the wheel"
"$python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "${wheels[0]}" 2>&1 \
    | { grep -v "Running pip as the 'root' user" || true; }
"$python" -m pip install -q --disable-pip-version-check "${wheels[0]}[test,bench,langchain,llamaindex,mcp,ray]" 2>&1 \
    | { grep -v "Running pip as the 'root' user" || true; }

cpp_tests() {
    local dir="$1"
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_BUILD_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}

step "C++ tests"
cpp_tests build/tests

step "Python tests"
"$python" -m pytest -q

step "The wheel in a fresh venv: install, smoke test, no SQLite library linked"
PYTHON="$python" bash scripts/check-wheel.sh try

step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    cpp_tests build/asan -DQUILLFEN_SANITIZE=address

# This build links the system's SQLite, so that the option to do so stays built and
# tested; the others use the compiled-in one that the package ships.
step "Engine stress test under ThreadSanitizer (with the system's SQLite)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_BUILD_TESTS=ON \
    -DQUILLFEN_SANITIZE=thread -DQUILLFEN_SQLITE=system >/dev/null
cmake --build build/tsan -j "$jobs" --target engine_stress_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/cpp/engine_stress_test

step "Benchmark harness smoke run"
"$python" -m bench --smoke

step "All tests passed"
