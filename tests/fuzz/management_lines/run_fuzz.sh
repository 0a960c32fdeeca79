#!/bin/sh
# The OpenVPN management interface fuzz target: the line framer and the line classifier; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_management_lines
max_len=6000
sources="tests/fuzz/management_lines/fuzz_management_lines.cpp client/vpn/line_framer.cpp client/vpn/management_lines.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
