#!/bin/sh
# The update service's JSON reply fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_update_reply
max_len=4000
sources="tests/fuzz/update_reply/fuzz_update_reply.cpp client/update/version_control.cpp common/log_file.cpp"
qt_modules="Qt6Core Qt6Network"
moc_headers=client/update/version_control.h
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
