// A generic singly linked list. It owns its nodes, and its elements only
// through free_callback, which receives every element that the list drops.
#pragma once

struct list_node {
  list_node *next;
  void *element;  // not owned by the node
};

struct list {
  list_node *head;
  list_node *tail;
  void (*free_callback)(void *element);  // null: dropped elements are not freed
};

// An empty list without a free callback; the creator sets one when it wants it.
// Aborts the process when the heap is exhausted.
list *list_new();
// Drops every node from head to tail, handing each element to the callback,
// then frees the list.
void list_free(list *l);
// Adds the element at the tail in constant time. Aborts when the heap is exhausted.
void list_append(list *l, void *element);
// Drops the first node holding this very pointer; nothing happens when none does.
void list_remove(list *l, void *element);
