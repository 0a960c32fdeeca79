#!/bin/sh
# The USB/IP replies and the vhci status fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_usbip_replies
max_len=6000
sources="tests/fuzz/usbip_replies/fuzz_usbip_replies.cpp client/usb/usbip_wire.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
