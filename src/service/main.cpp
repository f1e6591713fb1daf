// The program entry: reads the command line and hands the process to the host.
#include <cstring>

#include "diag/log.h"
#include "service/service.h"

int main(int argc, char **argv) {
  log_configure();
  // Every argument is looked at; any other argument is ignored.
  int foreground = 0;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], foreground_option) == 0) foreground = 1;
  }
  return service_host_run(foreground);
}
