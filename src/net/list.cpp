// The client list of the server, kept generic: elements are matched by identity.
#include "net/list.h"

#include <cstdlib>

// calloc zeroes head, tail and free_callback, so the list starts empty and drops elements without
// freeing them until the caller assigns a callback.
list *list_new() {
  auto *l = static_cast<list *>(std::calloc(1, sizeof(list)));
  if (l == nullptr) std::abort();
  return l;
}

void list_free(list *l) {
  list_node *node = l->head;
  while (node != nullptr) {
    // The successor is read before the node is freed, because the freed node cannot be read
    // afterwards.
    list_node *next = node->next;
    if (l->free_callback != nullptr) l->free_callback(node->element);
    std::free(node);
    node = next;
  }
  std::free(l);
}

void list_append(list *l, void *element) {
  auto *node = static_cast<list_node *>(std::malloc(sizeof(list_node)));
  if (node == nullptr) std::abort();
  node->next = nullptr;
  node->element = element;
  // On an empty list the node becomes both head and tail; otherwise the old tail links to it. This
  // relies on head and tail being null together.
  if (l->head == nullptr) l->head = node;
  if (l->tail != nullptr) l->tail->next = node;
  l->tail = node;
}

void list_remove(list *l, void *element) {
  list_node *previous = nullptr;
  for (list_node *node = l->head; node != nullptr; previous = node, node = node->next) {
    if (node->element != element) continue;
    // Removing the only node sets head to its null next and tail to the null previous. Removing
    // the tail makes the previous node the new tail.
    if (node == l->head) l->head = node->next;
    if (node == l->tail) l->tail = previous;
    if (previous != nullptr) previous->next = node->next;
    if (l->free_callback != nullptr) l->free_callback(element);
    std::free(node);
    return;
  }
}
