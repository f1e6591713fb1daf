// The service host on POSIX. systemd takes the place of the service dispatcher:
// a process that it started as a notify service (NOTIFY_SOCKET set) reports
// readiness and stopping; any other start runs in the foreground. SIGTERM and
// SIGINT stop the server in both modes.
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdlib>

#include "net/server.h"
#include "service/service.h"

namespace {

// Only an atomic store: nothing else is safe inside a signal handler.
void request_stop(int) { stop_requested.store(1); }

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal cuts the current wait short instead of letting it run out.
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void report_ready() { sd_notify(0, "READY=1"); }

}  // namespace

int service_host_run(int foreground) {
  install_stop_handlers();
  // Without it the dispatcher "fails at once", as a service dispatcher does for
  // a process that was started from a console.
  bool service = foreground == 0 && std::getenv("NOTIFY_SOCKET") != nullptr;
  int result = server_run(service ? report_ready : nullptr);
  if (service && result == 0) sd_notify(0, "STOPPING=1");
  // A listener that could not be opened must not look like a clean stop.
  return result == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
