#!/bin/sh
# Builds the command-protocol fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and runs
# it for a bounded time. Usage: run_fuzz.sh SOURCE_DIR WORK_DIR SECONDS
# The corpus grows in WORK_DIR only; the committed seeds are read, never written. Exit 77 (skip)
# when clang is not installed.
set -eu
src=$1
work=$2
seconds=$3
cxx=${FUZZ_CXX:-clang++}
command -v "$cxx" >/dev/null 2>&1 || { echo "no $cxx: fuzzing skipped"; exit 77; }
mkdir -p "$work/corpus"
binary="$work/fuzz_command_protocol"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" $(pkg-config --cflags Qt6Core) \
  "$src/tests/service/fuzz/fuzz_command_protocol.cpp" \
  "$src/service/line_reader.cpp" "$src/service/command_dispatch.cpp" "$src/service/route_validation.cpp" \
  "$src/service/log_text.cpp" "$src/service/http_guard.cpp" \
  $(pkg-config --libs Qt6Core) -o "$binary"
exec "$binary" -max_total_time="$seconds" -max_len=6000 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$src/tests/service/fuzz/seeds"
