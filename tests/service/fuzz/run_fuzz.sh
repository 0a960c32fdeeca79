#!/bin/sh
# The command-protocol fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_command_protocol
max_len=6000
sources="tests/service/fuzz/fuzz_command_protocol.cpp service/line_reader.cpp service/command_dispatch.cpp
  service/route_validation.cpp common/log_text.cpp service/http_guard.cpp service/usbip_validation.cpp
  client/usb/usbip_wire.cpp service/link_dns_command.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
