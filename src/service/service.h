// The host that the program entry hands the process to: the Windows service
// host, or its POSIX counterpart under systemd.
#pragma once

// The option that selects foreground mode; only an argument equal to it byte for byte.
inline constexpr const char *foreground_option = "-f";

// Runs the server, as a service when the platform's dispatcher started the
// process and `foreground` is 0, otherwise in the foreground. The result is
// the process's exit code.
int service_host_run(int foreground);
