#!/bin/sh
# The unit protocol's replies and scan reply fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_unit_frames
max_len=2000
sources="tests/fuzz/unit_frames/fuzz_unit_frames.cpp client/devconfig/unit_frames.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
