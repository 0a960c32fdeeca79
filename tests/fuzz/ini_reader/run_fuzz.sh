#!/bin/sh
# The INI reader fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_ini_reader
max_len=4000
sources="tests/fuzz/ini_reader/fuzz_ini_reader.cpp common/ini_file.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
