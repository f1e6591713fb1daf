// Load, crashes and misbehaving peers against the real server over loopback,
// each bounded to a few seconds: afterwards every write that a client saw
// acknowledged is in the database, nobody was dropped who should not have
// been, and the server holds no more memory than it did when idle.
#include "server_fixture.h"

#include <atomic>
#include <map>
#include <mutex>
#include <random>

namespace reliability {
namespace {

// One client's writes: what it saw acknowledged, and every transaction it tried
// (both of a transaction's rows are present or neither is).
struct write_log {
  std::mutex lock;
  std::set<std::pair<int, int>> acknowledged;     // (client, sequence)
  std::vector<std::pair<int, int>> transactions;  // (client, first sequence); the second is first + 1

  void ack(int client, int sequence) {
    std::lock_guard<std::mutex> hold(lock);
    acknowledged.insert({client, sequence});
  }
  void tried(int client, int first) {
    std::lock_guard<std::mutex> hold(lock);
    transactions.push_back({client, first});
  }
  std::set<std::pair<int, int>> acknowledged_now() {
    std::lock_guard<std::mutex> hold(lock);
    return acknowledged;
  }
};

std::set<std::pair<int, int>> rows_in(client_result &result) {
  std::set<std::pair<int, int>> rows;
  for (int32_t r = 0; r < result.row_count; r++) {
    rows.insert({std::stoi(std::string(result_value(result, r, 0))), std::stoi(std::string(result_value(result, r, 1)))});
  }
  return rows;
}

testing::AssertionResult all_present(const std::set<std::pair<int, int>> &acknowledged,
                                     const std::set<std::pair<int, int>> &present) {
  for (const auto &row : acknowledged) {
    if (!present.count(row)) {
      return testing::AssertionFailure() << "acknowledged write " << row.first << "/" << row.second << " is missing";
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult transactions_whole(const std::vector<std::pair<int, int>> &transactions,
                                            const std::set<std::pair<int, int>> &present) {
  for (const auto &t : transactions) {
    bool first = present.count(t) != 0;
    bool second = present.count({t.first, t.second + 1}) != 0;
    if (first != second) {
      return testing::AssertionFailure() << "transaction " << t.first << "/" << t.second << " is half present";
    }
  }
  return testing::AssertionSuccess();
}

bool is_busy(const client_error &error) { return error.kind == client_error_kind::engine && error.code == 5; }

class Reliability : public ServerFixture {};

// Connects `count` clients to the database, runs one statement on each and
// closes them all; returns when the server has dropped them.
testing::AssertionResult cycle_clients(server_process &server, int count, const char *database) {
  size_t drops = count_of(server.log(), dropped_text);
  {
    std::vector<std::unique_ptr<client_connection>> clients;
    client_result result;
    client_error error;
    for (int i = 0; i < count; i++) {
      clients.push_back(std::make_unique<client_connection>());
      client_connection &c = *clients.back();
      if (client_connect(c, "127.0.0.1", server.port, timeout_ms, error) != 0 || client_greet(c, error) != 0 ||
          client_open(c, database, "admin", admin_password, true, error) != 0 ||
          client_execute(c, "SELECT count(*) FROM w", result, error) != 0) {
        return testing::AssertionFailure() << "client " << i << ": " << error.message;
      }
    }
  }
  if (!server.wait_for_log(dropped_text, drops + static_cast<size_t>(count))) {
    return testing::AssertionFailure() << "not every client was dropped";
  }
  return testing::AssertionSuccess();
}

// 63 clients (all the server watches) for two seconds: most read, four write
// in autocommit, one commits explicit transactions of two rows. A write that
// meets another client's open transaction waits out its connection's busy
// time-out and fails with "database is locked": the writers shorten theirs to
// 50 ms (a client may, on its own connection) so that the run stays short, and
// one full 1000 ms wait is provoked at the end.
TEST_F(Reliability, SixtyThreeClientsMixingReadsWritesAndTransactions) {
  ASSERT_TRUE(server.start());
  {
    client_connection setup;
    ASSERT_TRUE(connect_and_open(setup, "load"));
    execute(setup, "CREATE TABLE w(client INTEGER, seq INTEGER, PRIMARY KEY(client, seq))");
  }
  // Idle is the server that has already served 63 clients once: what the heap
  // keeps for reuse after that is not growth.
  ASSERT_TRUE(cycle_clients(server, 63, "load"));
  long idle_kib = server.rss_kib();
  ASSERT_GT(idle_kib, 0);

  constexpr int clients = 63;
  constexpr int transaction_clients = 1;
  constexpr int autocommit_writers = 4;
  const auto load_time = 2s;
  write_log log;
  std::atomic<int> reads{0}, busy{0}, transactions{0}, failures{0};
  std::vector<std::string> problems(clients);
  std::atomic<bool> go{false};
  steady::time_point deadline;

  // Connected one after another: the listen backlog is 5, and a burst of
  // connections beyond it waits for the system's SYN-ACK retransmissions.
  std::vector<std::unique_ptr<client_connection>> connections;
  for (int id = 0; id < clients; id++) {
    connections.push_back(std::make_unique<client_connection>());
    ASSERT_TRUE(connect_and_open(*connections.back(), "load")) << "client " << id;
    if (id < transaction_clients + autocommit_writers) execute(*connections.back(), "PRAGMA busy_timeout = 50");
  }

  auto run = [&](int id) {
    client_connection &c = *connections[id];
    client_error error;
    client_result result;
    std::string &problem = problems[id];
    while (!go) std::this_thread::sleep_for(1ms);
    std::mt19937 random(static_cast<unsigned>(id));
    int sequence = 0;
    auto fail = [&](const std::string &what) {
      problem = what + ": " + client_error_kind_name(error.kind) + " " + error.message;
      failures++;
    };
    while (steady::now() < deadline && problem.empty()) {
      if (id < transaction_clients) {
        int first = sequence;
        sequence += 2;
        log.tried(id, first);
        if (client_execute(c, "BEGIN", result, error) != 0) return fail("BEGIN");
        bool ok = true;
        for (int s = first; s < first + 2 && ok; s++) {
          if (client_execute(c, "INSERT INTO w VALUES (?, ?)", {param_int(id), param_int(s)}, result, error) != 0) {
            if (!is_busy(error)) return fail("INSERT in a transaction");
            busy++;
            ok = false;
          }
        }
        if (!ok) {
          if (client_execute(c, "ROLLBACK", result, error) != 0) return fail("ROLLBACK");
        } else if (client_execute(c, "COMMIT", result, error) == 0) {
          log.ack(id, first);
          log.ack(id, first + 1);
          transactions++;
        } else if (is_busy(error)) {
          busy++;
          if (client_execute(c, "ROLLBACK", result, error) != 0) return fail("ROLLBACK after COMMIT");
        } else {
          return fail("COMMIT");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      } else if (id < transaction_clients + autocommit_writers) {
        int s = sequence++;
        if (client_execute(c, "INSERT INTO w VALUES (?, ?)", {param_int(id), param_int(s)}, result, error) == 0) {
          log.ack(id, s);
          // A client reads its own acknowledged write at once.
          if (client_execute(c, "SELECT count(*) FROM w WHERE client = ? AND seq = ?", {param_int(id), param_int(s)},
                             result, error) != 0) {
            return fail("read back");
          }
          if (result_value(result, 0, 0) != "1") return fail("own write not visible");
        } else if (is_busy(error)) {
          busy++;
        } else {
          return fail("INSERT");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
      } else {
        if (client_execute(c, "SELECT count(*), max(seq) FROM w WHERE client = ?",
                           {param_int(static_cast<int32_t>(random() % 5))}, result, error) != 0) {
          return fail("SELECT");
        }
        if (result.row_count != 1 || result.column_count != 2) return fail("SELECT shape");
        reads++;
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
      }
    }
  };

  std::vector<std::thread> threads;
  deadline = steady::now() + load_time;
  for (int id = 0; id < clients; id++) threads.emplace_back(run, id);
  go = true;
  for (auto &t : threads) t.join();
  connections.clear();
  // Everyone was dropped only on closing: the setup client, the first 63, these 63.
  ASSERT_TRUE(server.wait_for_log(dropped_text, 1 + 63 + clients)) << server.log();

  for (int id = 0; id < clients; id++) EXPECT_EQ(problems[id], "") << "client " << id;
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 100);
  EXPECT_GT(transactions, 0);
  EXPECT_EQ(count_of(server.log(), "Client refused"), 0u);

  // One full busy wait: a write against an open transaction, at the default time-out.
  client_connection holder, waiter;
  ASSERT_TRUE(connect_and_open(holder, "load"));
  ASSERT_TRUE(connect_and_open(waiter, "load"));
  execute(holder, "BEGIN");
  execute(holder, "INSERT INTO w VALUES (100, 0)");
  client_result result;
  client_error error;
  auto start = steady::now();
  EXPECT_EQ(client_execute(waiter, "INSERT INTO w VALUES (101, 0)", result, error), -1);
  EXPECT_TRUE(is_busy(error)) << error.message;
  EXPECT_EQ(error.message, "database is locked");
  EXPECT_GE(steady::now() - start, 900ms);
  execute(holder, "COMMIT");
  log.ack(100, 0);
  client_close(holder);
  client_close(waiter);

  client_connection check;
  ASSERT_TRUE(connect_and_open(check, "load"));
  client_result all = execute(check, "SELECT client, seq FROM w");
  std::set<std::pair<int, int>> present = rows_in(all);
  EXPECT_TRUE(all_present(log.acknowledged, present));
  EXPECT_TRUE(transactions_whole(log.transactions, present));
  EXPECT_FALSE(present.count({101, 0}));
  EXPECT_EQ(result_value(execute(check, "PRAGMA integrity_check"), 0, 0), "ok");
  client_close(check);
  ASSERT_TRUE(server.wait_for_log(dropped_text, 1 + 63 + clients + 3)) << server.log();

  long after_kib = server.rss_kib();
  std::printf("load: %d reads, %zu acknowledged writes, %d transactions, %d busy; RSS idle %ld KiB, after %ld KiB\n",
              reads.load(), log.acknowledged.size(), transactions.load(), busy.load(), idle_kib, after_kib);
#if !defined(__SANITIZE_ADDRESS__)
  // Every connection's page cache, statements and buffers went with it. (Under
  // AddressSanitizer freed memory waits in quarantine: nothing to compare.)
  EXPECT_LT(after_kib, idle_kib + 4096) << "idle " << idle_kib << " KiB";
#endif
}

// kill -9 while clients commit, again and again: after each restart each
// database checks out and every commit a client saw acknowledged is there.
// One writer commits explicit transactions of two rows, two others autocommit
// into a second database (so that no writer waits out another's lock).
TEST_F(Reliability, KilledServerKeepsEveryAcknowledgedCommit) {
  ASSERT_TRUE(server.start());
  const char *databases[] = {"crash_tx", "crash"};
  for (const char *name : databases) {
    client_connection setup;
    ASSERT_TRUE(connect_and_open(setup, name));
    execute(setup, "CREATE TABLE w(client INTEGER, seq INTEGER, pad BLOB, PRIMARY KEY(client, seq))");
  }
  constexpr int writers = 3;  // 0 uses explicit transactions on crash_tx, the others autocommit on crash
  constexpr int kills = 10;
  write_log log;
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::vector<std::string> problems(writers);

  auto writer = [&](int id) {
    int sequence = 0;
    std::string pad(3000, static_cast<char>('a' + id));  // spans pages, so a commit writes several
    const char *database = id == 0 ? databases[0] : databases[1];
    while (!stop) {
      client_connection c;
      client_error error;
      client_result result;
      if (client_connect(c, "127.0.0.1", server.port, 2000, error) != 0 || client_greet(c, error) != 0 ||
          client_open(c, database, "admin", admin_password, true, error) != 0) {
        std::this_thread::sleep_for(5ms);  // the server is down or restarting
        continue;
      }
      while (!stop) {
        if (id == 0) {
          int first = sequence;
          sequence += 2;
          log.tried(id, first);
          if (client_execute(c, "BEGIN", result, error) != 0 ||
              client_execute(c, "INSERT INTO w VALUES (?, ?, ?)", {param_int(id), param_int(first), param_blob(pad)},
                             result, error) != 0 ||
              client_execute(c, "INSERT INTO w VALUES (?, ?, ?)",
                             {param_int(id), param_int(first + 1), param_blob(pad)}, result, error) != 0 ||
              client_execute(c, "COMMIT", result, error) != 0) {
            break;
          }
          log.ack(id, first);
          log.ack(id, first + 1);
        } else {
          int s = sequence++;
          if (client_execute(c, "INSERT INTO w VALUES (?, ?, ?)", {param_int(id), param_int(s), param_blob(pad)},
                             result, error) != 0) {
            break;
          }
          log.ack(id, s);
        }
        commits++;
      }
      // Only the server's death may end a session.
      if (!stop && error.kind == client_error_kind::engine) {
        problems[id] = error.message;
        return;
      }
    }
  };

  auto check_databases = [&](const std::set<std::pair<int, int>> &acknowledged, bool final) {
    std::set<std::pair<int, int>> present;
    for (const char *name : databases) {
      client_connection check;
      EXPECT_TRUE(connect_and_open(check, name));
      EXPECT_EQ(result_value(execute(check, "PRAGMA integrity_check"), 0, 0), "ok") << name;
      client_result all = execute(check, "SELECT client, seq FROM w");
      std::set<std::pair<int, int>> rows = rows_in(all);
      present.insert(rows.begin(), rows.end());
    }
    EXPECT_TRUE(all_present(acknowledged, present));
    if (final) {
      EXPECT_TRUE(transactions_whole(log.transactions, present));
      std::printf("crash: %d kills, %zu acknowledged writes, %zu rows present\n", kills, acknowledged.size(),
                  present.size());
    }
  };

  std::vector<std::thread> threads;
  for (int id = 0; id < writers; id++) threads.emplace_back(writer, id);
  std::mt19937 random(4);
  for (int round = 0; round < kills; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Let some commits through, then kill in the middle of the next ones.
    int before = commits;
    auto limit = steady::now() + 3s;
    while (commits < before + 20 && steady::now() < limit) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
    std::set<std::pair<int, int>> acknowledged = log.acknowledged_now();
    server.kill_hard();
    ASSERT_TRUE(server.start());
    check_databases(acknowledged, false);
  }
  stop = true;
  for (auto &t : threads) t.join();
  for (int id = 0; id < writers; id++) EXPECT_EQ(problems[id], "") << "writer " << id;
  EXPECT_GT(log.acknowledged.size(), static_cast<size_t>(kills * 20));

  server.kill_hard();
  ASSERT_TRUE(server.start());
  check_databases(log.acknowledged, true);
}

// Peers that reset, never read, or trickle: each is dropped or kept as the
// protocol says, and a well-behaved client is served promptly all the while.
TEST_F(Reliability, MisbehavingPeersDoNotHoldUpOthers) {
  ASSERT_TRUE(server.start());
  client_connection bystander;
  ASSERT_TRUE(connect_and_open(bystander, "peers"));
  execute(bystander, "CREATE TABLE t(x)");
  client_error error;

  auto encode = [](const std::string &sql, const std::vector<client_param> &params = {}) {
    std::vector<uint8_t> frame;
    client_error e;
    EXPECT_EQ(request_encode_execute(frame, sql, params, e), 0);
    return std::string(frame.begin(), frame.end());
  };
  // A reply of about 8 MB.
  const std::string large = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
                            "SELECT i, zeroblob(2000) FROM n";
  const std::string insert = encode("INSERT INTO t VALUES (1)");

  // Kept: one that never reads its large reply, one that sends a byte a second.
  client_connection never_reads, trickles;
  ASSERT_TRUE(connect_and_open(never_reads, "peers"));
  ASSERT_TRUE(connect_and_open(trickles, "peers"));
  ASSERT_EQ(client_send_raw(never_reads, encode(large), error), 0);
  const std::string slow_request = encode("SELECT 'slow', count(*) FROM t");

  // Dropped: resets after the greeting, mid-request, right after a complete
  // request, and mid-reply.
  size_t drops_before = count_of(server.log(), dropped_text);
  int resets = 0;
  {
    client_connection c;
    ASSERT_TRUE(connect_and_open(c, "peers"));
    raw_reset(c.socket);
    c.socket = -1;
    resets++;
  }
  {
    client_connection c;
    ASSERT_TRUE(connect_and_open(c, "peers"));
    ASSERT_EQ(client_send_raw(c, insert.substr(0, insert.size() - 3), error), 0);
    std::this_thread::sleep_for(20ms);
    raw_reset(c.socket);
    c.socket = -1;
    resets++;
  }
  {
    client_connection c;
    ASSERT_TRUE(connect_and_open(c, "peers"));
    ASSERT_EQ(client_send_raw(c, encode(large), error), 0);
    raw_reset(c.socket);
    c.socket = -1;
    resets++;
  }
  {
    client_connection c;
    ASSERT_TRUE(connect_and_open(c, "peers"));
    ASSERT_EQ(client_send_raw(c, encode(large), error), 0);
    std::string got;
    ASSERT_EQ(static_cast<int>(raw_read(c.socket, got, 100000)), static_cast<int>(peer_event::bytes));
    raw_reset(c.socket);
    c.socket = -1;
    resets++;
  }

  // Three seconds of trickling, one byte a second, while the bystander works.
  steady::duration slowest{};
  int served = 0;
  for (size_t at = 0; at < 3; at++) {
    ASSERT_EQ(client_send_raw(trickles, slow_request.substr(at, 1), error), 0);
    auto next_byte = steady::now() + 1s;
    while (steady::now() < next_byte) {
      auto start = steady::now();
      client_result result = execute(bystander, "INSERT INTO t VALUES (2)");
      ASSERT_EQ(result.change_count, 1);
      slowest = std::max(slowest, steady::now() - start);
      served++;
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(server.wait_for_log(dropped_text, drops_before + resets)) << server.log();
  // A pass handles at most one read and one send per client, so neither the
  // trickler nor a large reply held up by its reader stops the loop: a request
  // waits at most for the statements of the others in its pass.
  EXPECT_LT(slowest, 1s);
  EXPECT_GT(served, 100);

  // The trickler's request completes with its last bytes and is answered.
  ASSERT_EQ(client_send_raw(trickles, slow_request.substr(3), error), 0);
  std::vector<uint8_t> payload;
  client_result result;
  ASSERT_EQ(client_read_frame(trickles, payload, error), 0) << error.message;
  ASSERT_EQ(reply_decode_execute(std::move(payload), result, error), 0) << error.message;
  EXPECT_EQ(result_value(result, 0, 0), "slow");
  EXPECT_EQ(result_value(result, 0, 1), std::to_string(served));

  // The reply that waited all along arrives whole, and the connection goes on.
  never_reads.timeout_ms = timeout_ms;
  ASSERT_EQ(client_read_frame(never_reads, payload, error), 0) << error.message;
  ASSERT_EQ(reply_decode_execute(std::move(payload), result, error), 0) << error.message;
  EXPECT_EQ(result.row_count, 4000);
  EXPECT_EQ(result_value(result, 3999, 0), "4000");
  EXPECT_EQ(result_value(result, 3999, 1), std::string(2000, '\0'));
  EXPECT_TRUE(still_serving(never_reads));
  EXPECT_TRUE(server.running());
  // Nothing of the half-sent inserts ran.
  EXPECT_EQ(result_value(execute(bystander, "SELECT count(*) FROM t WHERE x = 1"), 0, 0), "0");
}

}  // namespace
}  // namespace reliability
