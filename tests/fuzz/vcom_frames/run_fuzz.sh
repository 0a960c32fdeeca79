#!/bin/sh
# The serial frames and driver parameters fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_vcom_frames
max_len=20000
sources="tests/fuzz/vcom_frames/fuzz_vcom_frames.cpp client/vcom/vcom_frame.cpp client/vcom/driver_params.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
