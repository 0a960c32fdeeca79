#!/bin/sh
# The launcher's reply as the client reads it, fuzz target; the modes are in tests/tools/fuzz_target.sh.
name=fuzz_pipe_reply
max_len=3000
sources="tests/fuzz/pipe_reply/fuzz_pipe_reply.cpp client/vpn/pipe_reply.cpp launcher/launcher_protocol.cpp common/service_manager.cpp platform/services/pid_file_services.cpp platform/services/process_probe.cpp platform/services/service_pid_file.cpp platform/services/service_wait.cpp platform/services/systemd_services.cpp"
fuzz_dir=$(cd "$(dirname "$0")" && pwd)
. "$fuzz_dir/../../tools/fuzz_target.sh"
