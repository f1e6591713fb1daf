// One accepted connection tied to the protocol state that serves it. The loop
// never touches a connection's bytes itself: it calls receive, process and send.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "protocol/protocol.h"

struct client {
  socket_handle socket;  // owned; already non-blocking when the client is made
  struct protocol *protocol;  // owned
};

// A client for the socket with a fresh protocol; the socket is not touched.
// Aborts the process when the heap is exhausted.
client *client_new(socket_handle s);
// Closes the socket, frees the protocol (closing its database), then the record.
void client_free(client *c);
// The client list's free callback: client_free of the element.
void client_free_element(void *element);

// One read of at most 1024 bytes, fed to the protocol in one piece. The bytes
// read; 0 when the peer closed; -1 when the read failed (would-block included)
// or the protocol refused the bytes.
int32_t client_receive(client *c);
// Sends all unsent reply bytes in one call. The bytes the socket took (possibly
// fewer: the rest stays pending), 0 when nothing was pending, -1 on failure,
// in which case the reply and its sent count do not move.
int32_t client_send(client *c);
// Serves the waiting request; only while a request is ready and no reply pending.
void client_process(client *c);
int32_t client_request_ready(const client *c);
int32_t client_reply_pending(const client *c);
