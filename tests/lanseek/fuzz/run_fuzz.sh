#!/bin/sh
# The Lanseek frame-handling fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_lanseek_frames
max_len=5000
sources="tests/lanseek/fuzz/fuzz_lanseek_frames.cpp service/bridge/frame_handler.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
