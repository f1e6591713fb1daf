// Loopback helpers for tests: the client side that the server's socket facility
// does not offer, on each platform's own socket calls.
#pragma once

#include "platform/socket.h"

// The local port that a socket is bound to; -1 on failure.
int test_socket_port(socket_handle s);

// A loopback port that nothing listens on: the system picks one for a socket closed at once.
int test_free_port();

// A blocking connection to 127.0.0.1 at the port, or invalid_socket. Close it with socket_close.
socket_handle test_connect_loopback(int port);
