#!/bin/sh
# The launcher's start message, command-line and configuration checks fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_launcher_messages
max_len=8000
sources="tests/fuzz/launcher_messages/fuzz_launcher_messages.cpp launcher/launcher_protocol.cpp launcher/command_line_check.cpp launcher/openvpn_config_check.cpp launcher/openvpn_allow_list.cpp common/service_manager.cpp platform/services/pid_file_services.cpp platform/services/process_probe.cpp platform/services/service_pid_file.cpp platform/services/service_wait.cpp platform/services/systemd_services.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
