// The client list, and the server's bookkeeping of watched sockets when clients
// come and go (over loopback, in process).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/list.h"
#include "net/server.h"
#include "platform/settings.h"

namespace {

// Checks the list's node chain and free callback, then the server's read set of watched sockets,
// then a whole server run stopped before it starts. record_free appends each element the list
// hands out to this shared vector, and each test clears the vector right before the call under
// test, so only that call's hand-outs are compared. The server tests listen on a port the system
// picks, connect real loopback sockets and accept each one before dropping clients. The last test
// sets a process-wide stop flag and a settings variable and resets both before its assertions.
std::vector<void *> freed;
void record_free(void *element) { freed.push_back(element); }

// Walks from head along next, so the result shows the chain's order as well as its members.
std::vector<void *> elements_of(const list *l) {
  std::vector<void *> out;
  for (list_node *node = l->head; node != nullptr; node = node->next) out.push_back(node->element);
  return out;
}

// Only the four addresses matter: elements are compared by identity and their values are never
// read.
int items[4];
void *const a = &items[0];
void *const b = &items[1];
void *const c = &items[2];
void *const d = &items[3];

TEST(List, RemoveKeepsHeadTailAndOrder) {
  struct remove_case {
    const char *name;
    std::vector<void *> appended;
    void *removed;
    std::vector<void *> left;
    std::vector<void *> freed;
  };
  // The duplicate case expects only the first match to go; the absent and empty cases expect no
  // call to the callback at all.
  const remove_case cases[] = {
      {"absent element", {a, b}, c, {a, b}, {}},
      {"only node", {a}, a, {}, {a}},
      {"head", {a, b, c}, a, {b, c}, {a}},
      {"middle", {a, b, c}, b, {a, c}, {b}},
      {"tail", {a, b, c}, c, {a, b}, {c}},
      {"first of two occurrences", {a, b, a}, a, {b, a}, {a}},
      {"from an empty list", {}, a, {}, {}},
  };
  for (const remove_case &test : cases) {
    SCOPED_TRACE(test.name);
    list *l = list_new();
    l->free_callback = record_free;
    for (void *element : test.appended) list_append(l, element);
    // Cleared after the appends, so the vector holds only what list_remove handed to the callback.
    freed.clear();
    list_remove(l, test.removed);
    EXPECT_EQ(elements_of(l), test.left);
    EXPECT_EQ(freed, test.freed);
    // An emptied list must have both ends null; otherwise tail must be the last survivor with a
    // null next, or the append below would link after a removed node.
    if (test.left.empty()) {
      EXPECT_EQ(l->head, nullptr);
      EXPECT_EQ(l->tail, nullptr);
    } else {
      EXPECT_EQ(l->tail->element, test.left.back());
      EXPECT_EQ(l->tail->next, nullptr);
    }
    // The tail must still be where the next element goes.
    list_append(l, d);
    std::vector<void *> after = test.left;
    after.push_back(d);
    EXPECT_EQ(elements_of(l), after);
    // With the callback cleared, list_free hands the remaining elements to nobody, as the plain
    // list below shows.
    l->free_callback = nullptr;
    list_free(l);
  }
}

TEST(List, FreeHandsEveryElementToTheCallbackHeadFirst) {
  list *l = list_new();
  l->free_callback = record_free;
  for (void *element : {c, a, b}) list_append(l, element);
  freed.clear();
  list_free(l);
  // Appended as c, a, b, so the expected order shows that free walks from the head and does not go
  // by address.
  EXPECT_EQ(freed, (std::vector<void *>{c, a, b}));

  list *plain = list_new();
  list_append(plain, a);
  freed.clear();
  list_free(plain);  // no callback: the element is not the list's
  EXPECT_TRUE(freed.empty());
}

// A listening server on an ephemeral loopback port with `count` accepted clients.
struct server_fixture {
  server *s = server_new();
  std::vector<int> peers;

  void listen_and_accept(int count) {
    // Port 0 lets the system pick a free port; getsockname then reads back the port actually
    // bound.
    ASSERT_EQ(server_listen(s, 0), 0);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(static_cast<int>(s->listen_socket), reinterpret_cast<sockaddr *>(&address), &size);
    // The listener's bound address may be the wildcard, so each connect is aimed at loopback
    // explicitly.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; i++) {
      int peer = socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      peers.push_back(peer);
      // One accept per connect, so peer i becomes client i and the client list follows connect
      // order.
      server_accept(s);
    }
  }

  // Follows next index times with no bound check, so index must be below the number of clients.
  client *client_at(int index) const {
    list_node *node = s->clients->head;
    while (index-- > 0) node = node->next;
    return static_cast<client *>(node->element);
  }

  ~server_fixture() {
    server_free(s);
    for (int peer : peers) close(peer);
  }
};

std::vector<socket_handle> watched(const server *s) {
  return std::vector<socket_handle>(s->read_set.sockets, s->read_set.sockets + s->read_set.count);
}

TEST(Server, DroppingAMiddleClientShiftsTheLaterSocketsDown) {
  server_fixture f;
  f.listen_and_accept(4);
  std::vector<socket_handle> before = watched(f.s);
  // Five is the listener plus four clients, with the listener at index 0.
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before[0], f.s->listen_socket);

  // Client 1 holds read-set index 2: {L, c0, c1, c2, c3} becomes {L, c0, c2, c3}.
  server_drop_client(f.s, f.client_at(1));
  std::vector<socket_handle> expected = before;
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(watched(f.s), expected);
  // The client list shifted too, so client 1 is now the former client 2, whose socket sits at
  // expected[2].
  EXPECT_EQ(f.client_at(1)->socket, expected[2]);
}

TEST(Server, HighestSocketFollowsTheHighestWatchedSocket) {
  server_fixture f;
  f.listen_and_accept(3);
  std::vector<socket_handle> sockets = watched(f.s);
  socket_handle highest = *std::max_element(sockets.begin(), sockets.end());
  EXPECT_EQ(f.s->highest_socket, highest);

  // Dropping another client leaves it; dropping its owner recomputes it.
  client *top = f.client_at(2);
  // Asserted, not assumed: the checks below only mean something if the last client owns the
  // highest socket.
  ASSERT_EQ(top->socket, highest);
  server_drop_client(f.s, f.client_at(0));
  EXPECT_EQ(f.s->highest_socket, highest);
  server_drop_client(f.s, top);
  sockets = watched(f.s);
  EXPECT_EQ(f.s->highest_socket, *std::max_element(sockets.begin(), sockets.end()));
  // Strictly lower, so the value was recomputed from the sockets still watched.
  EXPECT_LT(f.s->highest_socket, highest);
}

TEST(Server, StopRequestedBeforeTheRunOpensAndClosesTheListenerOnly) {
  // A settings file that names a port nobody listens on.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size);
  close(probe);
  char path[] = "/tmp/velmora-settings-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::string text = "Port = " + std::to_string(ntohs(address.sin_port)) + "\n";
  ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(file);
  setenv(settings_file_variable, path, 1);

  // Set before server_run, so the run should only open the listener, see the stop and close it.
  stop_requested.store(1);
  testing::internal::CaptureStderr();
  int result = server_run();
  std::string log = testing::internal::GetCapturedStderr();
  // Reset before any ASSERT can return early, so later tests never inherit the stop flag or the
  // settings file.
  stop_requested.store(0);
  unsetenv(settings_file_variable);
  unlink(path);

  EXPECT_EQ(result, 0);
  // The log lines are matched verbatim, and their order is checked below.
  size_t started = log.find("notice: Velmora Server succesfully started");
  size_t stopped = log.find("notice: Velmora Server stopped");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(started, stopped);
}

}  // namespace
