// The parts of the socket facility that are the same on every platform.
#include "platform/socket.h"

int socket_set_has(const socket_set *set, socket_handle s) {
  for (uint32_t i = 0; i < set->count; i++) {
    if (set->sockets[i] == s) return 1;
  }
  return 0;
}
