// Starts the real velmora-server binary for a test: a fresh temporary data
// directory and settings file, a free loopback port, stopped and removed at the end.
#pragma once

#include <sys/types.h>

#include <string>

struct server_process {
  pid_t pid = -1;
  int port = 0;
  std::string directory;  // temporary; holds settings, data/ and the server's log
  std::string password;   // the administrator's password for this run

  server_process() = default;
  server_process(const server_process &) = delete;
  server_process &operator=(const server_process &) = delete;
  ~server_process();
};

// Starts `binary` with its settings and waits (at most 10 s) until it accepts
// connections. 0, or -1 with `message` saying why (the server's log included).
int server_process_start(server_process &server, const std::string &binary, std::string &message);

// Ends the server with SIGTERM (SIGKILL after 5 s) and removes the directory.
void server_process_stop(server_process &server);

// The server's log so far (its standard error), for failure messages.
std::string server_process_log(const server_process &server);
