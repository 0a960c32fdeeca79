#!/bin/sh
# The portal's information-exchange replies fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_portal_replies
max_len=4000
sources="tests/fuzz/portal_replies/fuzz_portal_replies.cpp client/vpn/orvane_info.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
