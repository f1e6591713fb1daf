// Runs the same workloads against a Velmora server (through the client library),
// a PostgreSQL server (libpq, prepared statements), the same SQLite engine in
// process (the engine floor) and a TCP ping-pong of the same message sizes (the
// network floor), and prints one Markdown table of medians with the ratios.
//
// bench/compare starts and stops the Velmora and PostgreSQL servers; this
// program connects to them, and forks the ping-pong server itself. Targets
// without their options are left out.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#ifdef VELMORA_BENCH_CLIENT
#include "velmora_client.h"
#endif

namespace {

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("velmora_bench: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// ---------------------------------------------------------------------------
// Settings of one run.

struct counts {
  int repetitions;
  int point_warmup, point_count;          // workload 1, per repetition
  int concurrent_clients;                 // workload 2
  int concurrent_warmup, concurrent_count;  // per client and repetition
  int insert_rows;                        // workload 3: rows in the transaction
  int large_rows;                         // workload 4: rows of the one SELECT
  int large_warmup, large_count;
  int connect_warmup, connect_count;      // workload 5
  int durable_warmup, durable_count;      // workload 6
  int table_rows;                         // rows of the point-select table
  int idle_clients;
};

const counts full_counts = {5, 2000, 20000, 8, 200, 4000, 10000, 10000, 3, 20, 10, 100, 10, 100, 100000, 63};
const counts quick_counts = {2, 20, 200, 8, 5, 40, 200, 200, 1, 3, 3, 10, 3, 10, 2000, 63};

struct options {
  counts n = full_counts;
  bool quick = false;
  // Velmora
  int velmora_port = 0;
  int velmora_pid = 0;
  std::string velmora_user = "admin";
  std::string velmora_password;  // from VELMORA_BENCH_PASSWORD
  // PostgreSQL: libpq takes the password from PGPASSWORD
  std::string pg_conninfo;
  int pg_pid = 0;
  // SQLite in process
  std::string sqlite_dir;
  bool pingpong = true;
  int server_nice = 0;  // niceness given to the ping-pong server, as the script gives the others
  std::string workloads = "123456m";  // which to run; m is the memory report
};

options opts;

// ---------------------------------------------------------------------------
// The data: the same rows on every target.

int32_t row_a(int32_t id) { return static_cast<int32_t>((static_cast<int64_t>(id) * 7919) % 100003); }
std::string row_b(int32_t id) { return "name-" + std::to_string(id); }
std::string row_c(int32_t id) {
  char text[32];
  snprintf(text, sizeof text, "text-%08d", static_cast<int>(id));
  return text;
}

// The point-select keys: a fixed pseudo-random sequence, the same for every target.
struct key_sequence {
  uint64_t state;
  int32_t limit;
  int32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int32_t>((state >> 33) % static_cast<uint64_t>(limit)) + 1;
  }
};

const char *const sql_point = "SELECT id, a, b, c FROM bench WHERE id = ?";
const char *const sql_point_pg = "SELECT id, a, b, c FROM bench WHERE id = $1";
const char *const sql_insert = "INSERT INTO ins(id, a, b, c) VALUES(?, ?, ?, ?)";
const char *const sql_insert_pg = "INSERT INTO ins(id, a, b, c) VALUES($1, $2, $3, $4)";
const char *const sql_durable = "INSERT INTO dur(id, v) VALUES(?, ?)";
const char *const sql_durable_pg = "INSERT INTO dur(id, v) VALUES($1, $2)";
const char *const sql_create_ins =
    "CREATE TABLE ins(id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b TEXT NOT NULL, c TEXT NOT NULL)";
const char *const sql_create_dur = "CREATE TABLE IF NOT EXISTS dur(id INTEGER PRIMARY KEY, v TEXT NOT NULL)";
const char *const sql_create_bench =
    "CREATE TABLE bench(id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b TEXT NOT NULL, c TEXT NOT NULL)";

std::string sql_large() { return "SELECT id, a, b, c FROM bench WHERE id <= " + std::to_string(opts.n.large_rows); }

std::string sql_load_sqlite() {
  return "INSERT INTO bench(id, a, b, c) SELECT i, (i * 7919) % 100003, 'name-' || i, printf('text-%08d', i) "
         "FROM (WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
         std::to_string(opts.n.table_rows) + ") SELECT i FROM s)";
}
std::string sql_load_pg() {
  return "INSERT INTO bench(id, a, b, c) SELECT i, (i * 7919) % 100003, 'name-' || i, 'text-' || lpad(i::text, 8, '0') "
         "FROM generate_series(1, " + std::to_string(opts.n.table_rows) + ") AS i";
}

// ---------------------------------------------------------------------------
// What /proc says about a server: CPU time and memory of its process tree.

std::vector<int> process_tree(int root) {
  std::vector<int> pids = {root};
  DIR *dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent *entry = readdir(dir)) {
    int pid = atoi(entry->d_name);
    if (pid <= 0 || pid == root) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    char line[1024];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    const char *close = strrchr(line, ')');
    int parent = 0;
    if (close && sscanf(close + 2, "%*c %d", &parent) == 1 && parent == root) pids.push_back(pid);
  }
  closedir(dir);
  return pids;
}

// The time the process ran on a processor, in seconds: the scheduler's
// nanosecond count (every server measured here runs one thread per process),
// plus, for the root, the user and system time of the children it has reaped
// (PostgreSQL's ended backends), which the kernel keeps only in clock ticks.
double process_cpu_seconds(int pid, bool with_reaped_children) {
  char path[64];
  double seconds = 0;
  snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
  if (FILE *f = fopen(path, "r")) {
    unsigned long long ns = 0;
    if (fscanf(f, "%llu", &ns) == 1) seconds = static_cast<double>(ns) / 1e9;
    fclose(f);
  }
  if (!with_reaped_children) return seconds;
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE *f = fopen(path, "r");
  if (!f) return seconds;
  char line[2048];
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = 0;
  const char *close = strrchr(line, ')');
  long long cutime = 0, cstime = 0;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
  if (close && sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %lld %lld", &cutime,
                      &cstime) == 2)
    seconds += static_cast<double>(cutime + cstime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return seconds;
}

double server_cpu_seconds(int root) {
  if (root <= 0) return 0;
  double total = 0;
  for (int pid : process_tree(root)) total += process_cpu_seconds(pid, pid == root);
  return total;
}

// The memory a server allocated, in KiB, over its whole tree: anonymous pages
// (heap, stacks) and shared memory, each page divided among the processes that
// map it (proportional set size), so that PostgreSQL's shared buffers count once.
// Mapped files (program code, libraries) are left out: they are not what a
// connection costs, and their share moves with whatever else runs on the machine.
long server_pss_kib(int root) {
  if (root <= 0) return 0;
  long total = 0;
  for (int pid : process_tree(root)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    char line[256];
    while (fgets(line, sizeof line, f)) {
      long kib;
      if (sscanf(line, "Pss_Anon: %ld kB", &kib) == 1 || sscanf(line, "Pss_Shmem: %ld kB", &kib) == 1) total += kib;
    }
    fclose(f);
  }
  return total;
}

// Resident set size summed over the tree, code and libraries included, in KiB.
long server_rss_kib(int root) {
  long total = 0;
  for (int pid : process_tree(root)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = fopen(path, "r");
    if (!f) continue;
    char line[256];
    long kib;
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) total += kib;
    fclose(f);
  }
  return total;
}

// Lets the servers finish with closed connections before the next measurement.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(opts.quick ? 100 : 700)); }

// ---------------------------------------------------------------------------
// Plain blocking sockets, for the ping-pong floor.

int tcp_connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) fail("socket: %s", strerror(errno));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) fail("connect: %s", strerror(errno));
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as the client library does
  return s;
}

bool write_all(int s, const uint8_t *bytes, size_t count) {
  while (count > 0) {
    ssize_t n = send(s, bytes, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int s, uint8_t *bytes, size_t count) {
  while (count > 0) {
    ssize_t n = recv(s, bytes, count, 0);
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t get_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The floor's server: one process, one poll loop over every connection, the
// least a server can do per request. A request is a frame whose first four
// payload bytes give the size of the reply payload; the reply is that many
// zero bytes behind their length.
[[noreturn]] void pingpong_serve(int listener) {
  std::vector<pollfd> watched = {{listener, POLLIN, 0}};
  std::vector<uint8_t> reply;
  std::vector<uint8_t> request(1 << 16);
  for (;;) {
    if (poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents & POLLIN) {
      int s = accept(listener, nullptr, nullptr);
      if (s >= 0) watched.push_back({s, POLLIN, 0});
    }
    for (size_t i = 1; i < watched.size(); i++) {
      if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int s = watched[i].fd;
      uint8_t header[8];
      bool ok = read_all(s, header, 8);
      uint32_t request_size = ok ? get_u32(header) : 0;
      if (ok && request_size >= 4) {
        if (request.size() < request_size) request.resize(request_size);
        ok = read_all(s, request.data(), request_size - 4);
        uint32_t reply_size = get_u32(header + 4);
        if (reply.size() < reply_size + 4) reply.resize(reply_size + 4);
        put_u32(reply.data(), reply_size);
        ok = ok && write_all(s, reply.data(), reply_size + 4);
      } else {
        ok = false;
      }
      if (!ok) {
        close(s);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
        i--;
      }
    }
  }
}

struct pingpong_server {
  int pid = 0;
  int port = 0;
};

pingpong_server pingpong_start() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0)
    fail("ping-pong listener: %s", strerror(errno));
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  pid_t pid = fork();
  if (pid < 0) fail("fork: %s", strerror(errno));
  if (pid == 0) pingpong_serve(listener);
  close(listener);
  if (opts.server_nice != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(pid), opts.server_nice) != 0)
    fprintf(stderr, "velmora_bench: ping-pong server keeps its priority: %s\n", strerror(errno));
  return {pid, ntohs(address.sin_port)};
}

void pingpong_stop(pingpong_server &server) {
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    server.pid = 0;
  }
}

// One exchange of a request payload of request_size bytes for a reply payload of reply_size bytes.
bool pingpong_exchange(int s, std::vector<uint8_t> &scratch, uint32_t request_size, uint32_t reply_size) {
  if (scratch.size() < std::max(request_size, reply_size) + 4) scratch.resize(std::max(request_size, reply_size) + 4);
  put_u32(scratch.data(), request_size);
  put_u32(scratch.data() + 4, reply_size);
  if (!write_all(s, scratch.data(), request_size + 4)) return false;
  uint8_t header[4];
  if (!read_all(s, header, 4) || get_u32(header) != reply_size) return false;
  return read_all(s, scratch.data(), reply_size);
}

// The sizes the Velmora wire gives these requests and replies: frames of a
// 4-byte length and a payload; the execute request is 'E', the counted SQL,
// two bytes, then per parameter a type byte and a counted value; the result is
// 17 bytes and a counted value per column.
uint32_t execute_request_size(const std::string &sql, const std::vector<size_t> &value_sizes) {
  uint32_t size = 1 + 4 + static_cast<uint32_t>(sql.size()) + 2;
  for (size_t v : value_sizes) size += 1 + 4 + static_cast<uint32_t>(v);
  return size;
}
uint32_t row_reply_size(int32_t id) {
  return 4 + static_cast<uint32_t>(std::to_string(id).size()) + 4 +
         static_cast<uint32_t>(std::to_string(row_a(id)).size()) + 4 + static_cast<uint32_t>(row_b(id).size()) + 4 +
         static_cast<uint32_t>(row_c(id).size());
}
uint32_t point_request_size(int32_t id) { return execute_request_size(sql_point, {std::to_string(id).size()}); }
uint32_t insert_request_size(int32_t id) {
  return execute_request_size(sql_insert, {std::to_string(id).size(), std::to_string(row_a(id)).size(),
                                           row_b(id).size(), row_c(id).size()});
}

// ---------------------------------------------------------------------------
// Targets and their sessions.

// In-process SQLite runs twice: with its statements prepared once (the engine's
// floor) and with each statement prepared, run and finalized anew, as the server does.
enum target_kind {
  target_velmora,
  target_postgres,
  target_sqlite,
  target_sqlite_each,
  target_pingpong,
  target_count
};
const char *const target_names[target_count] = {"Velmora", "PostgreSQL", "SQLite in-process",
                                                "SQLite, prepared per statement", "TCP ping-pong"};

bool is_sqlite(int kind) { return kind == target_sqlite || kind == target_sqlite_each; }

bool target_enabled(int t) {
  switch (t) {
    case target_velmora:
#ifdef VELMORA_BENCH_CLIENT
      return opts.velmora_port > 0;
#else
      return false;
#endif
    case target_postgres: return !opts.pg_conninfo.empty();
    case target_sqlite:
    case target_sqlite_each: return !opts.sqlite_dir.empty();
    case target_pingpong: return opts.pingpong;
  }
  return false;
}

pingpong_server floor_server;

// One connection to one target. Only the members of its kind are used.
struct session {
  int kind = target_velmora;
#ifdef VELMORA_BENCH_CLIENT
  std::unique_ptr<client_connection> velmora;
  std::vector<client_param> params;
  client_result result;
  client_error error;
#endif
  PGconn *pg = nullptr;
  sqlite3 *db = nullptr;
  sqlite3_stmt *point = nullptr, *insert = nullptr, *large = nullptr, *durable = nullptr;
  int socket = -1;
  std::vector<uint8_t> scratch;
  std::string texts[4];

  session() = default;
  session(const session &) = delete;
  session &operator=(const session &) = delete;
  ~session() {
    sqlite3_finalize(point);
    sqlite3_finalize(insert);
    sqlite3_finalize(large);
    sqlite3_finalize(durable);
    if (db) sqlite3_close(db);
    if (pg) PQfinish(pg);
    if (socket >= 0) close(socket);
  }
};

#ifdef VELMORA_BENCH_CLIENT
void velmora_check(session &s, int result, const char *what) {
  if (result != 0)
    fail("Velmora %s: %s (%d) %s", what, client_error_kind_name(s.error.kind), s.error.code, s.error.message.c_str());
}
#endif

void pg_check(PGconn *pg, PGresult *result, const char *what) {
  ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("PostgreSQL %s: %s", what, PQerrorMessage(pg));
}

void sqlite_check(sqlite3 *db, int rc, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) fail("SQLite %s: %s", what, sqlite3_errmsg(db));
}

// Each in-process variant has files of its own, since their runs take turns.
std::string sqlite_path(int kind, const std::string &database) {
  return opts.sqlite_dir + "/" + database + (kind == target_sqlite_each ? "-each" : "") + ".db";
}

// Connects and, for the servers, authenticates and opens the named database.
std::unique_ptr<session> session_open(int kind, const std::string &database, bool create = false) {
  auto s = std::make_unique<session>();
  s->kind = kind;
  switch (kind) {
    case target_velmora: {
#ifdef VELMORA_BENCH_CLIENT
      s->velmora = std::make_unique<client_connection>();
      velmora_check(*s, client_connect(*s->velmora, "127.0.0.1", opts.velmora_port, 30000, s->error), "connect");
      velmora_check(*s, client_greet(*s->velmora, s->error), "greet");
      velmora_check(*s,
                    client_open(*s->velmora, database, opts.velmora_user, opts.velmora_password, create, s->error),
                    "open");
#endif
      break;
    }
    case target_postgres: {
      s->pg = PQconnectdb(opts.pg_conninfo.c_str());
      if (PQstatus(s->pg) != CONNECTION_OK) fail("PostgreSQL connect: %s", PQerrorMessage(s->pg));
      PQsetNoticeProcessor(s->pg, [](void *, const char *) {}, nullptr);  // "table does not exist, skipping"
      break;
    }
    case target_sqlite:
    case target_sqlite_each: {
      int rc = sqlite3_open_v2(sqlite_path(kind, database).c_str(), &s->db,
                               SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
      sqlite_check(s->db, rc, "open");
      sqlite3_busy_timeout(s->db, 1000);  // as the server sets it
      break;
    }
    case target_pingpong: s->socket = tcp_connect(floor_server.port); break;
  }
  return s;
}

// A statement without parameters or rows worth keeping (set-up, BEGIN, COMMIT).
void session_exec(session &s, const std::string &sql) {
  switch (s.kind) {
    case target_velmora:
#ifdef VELMORA_BENCH_CLIENT
      velmora_check(s, client_execute(*s.velmora, sql, s.result, s.error), sql.c_str());
#endif
      break;
    case target_postgres: {
      PGresult *r = PQexec(s.pg, sql.c_str());
      pg_check(s.pg, r, sql.c_str());
      PQclear(r);
      break;
    }
    case target_sqlite:
    case target_sqlite_each: {
      char *message = nullptr;
      if (sqlite3_exec(s.db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
        fail("SQLite %s: %s", sql.c_str(), message ? message : "?");
      break;
    }
    case target_pingpong: {
      if (!pingpong_exchange(s.socket, s.scratch, execute_request_size(sql, {}), 17)) fail("ping-pong exchange");
      break;
    }
  }
}

void pg_prepare(session &s, const char *name, const std::string &sql, int parameters) {
  PGresult *r = PQprepare(s.pg, name, sql.c_str(), parameters, nullptr);
  pg_check(s.pg, r, name);
  PQclear(r);
}

sqlite3_stmt *sqlite_prepare(session &s, const std::string &sql) {
  sqlite3_stmt *stmt = nullptr;
  sqlite_check(s.db, sqlite3_prepare_v2(s.db, sql.c_str(), -1, &stmt, nullptr), sql.c_str());
  return stmt;
}

// Prepares what the workloads run (PostgreSQL and in-process SQLite keep their
// statements prepared; Velmora prepares each request on the server by design).
void session_prepare(session &s, bool point, bool insert, bool large, bool durable) {
  if (s.kind == target_postgres) {
    if (point) pg_prepare(s, "point", sql_point_pg, 1);
    if (insert) pg_prepare(s, "insert", sql_insert_pg, 4);
    if (large) pg_prepare(s, "large", sql_large(), 0);
    if (durable) pg_prepare(s, "durable", sql_durable_pg, 2);
  } else if (is_sqlite(s.kind)) {
    if (point) s.point = sqlite_prepare(s, sql_point);
    if (insert) s.insert = sqlite_prepare(s, sql_insert);
    if (large) s.large = sqlite_prepare(s, sql_large());
    if (durable) s.durable = sqlite_prepare(s, sql_durable);
  }
}

// Reads every column of the current row the way the server does: length first,
// then the bytes, so numbers come as text. Returns a checksum to keep it honest.
size_t sqlite_touch_row(sqlite3_stmt *stmt) {
  size_t total = 0;
  int columns = sqlite3_column_count(stmt);
  for (int j = 0; j < columns; j++) {
    int n = sqlite3_column_bytes(stmt, j);
    const void *p = sqlite3_column_blob(stmt, j);
    if (n > 0 && p) total += static_cast<size_t>(n) + static_cast<const uint8_t *>(p)[0];
  }
  return total;
}

// Runs a prepared SQLite statement to its end; the number of rows.
int sqlite_run(session &s, sqlite3_stmt *stmt) {
  int rows = 0;
  int rc;
  static volatile size_t sink;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    sink = sink + sqlite_touch_row(stmt);
    rows++;
  }
  sqlite_check(s.db, rc, "step");
  sqlite3_reset(stmt);
  return rows;
}

// For the per-statement variant: the statement of the previous run is finalized
// and the text prepared again, as the server does for every request.
void fresh_statement(session &s, sqlite3_stmt *&stmt, const std::string &sql) {
  if (s.kind != target_sqlite_each) return;
  sqlite3_finalize(stmt);
  stmt = sqlite_prepare(s, sql);
}

void check_rows(session &s, int rows, int expected, const char *what) {
  if (rows != expected) fail("%s %s: %d rows, expected %d", target_names[s.kind], what, rows, expected);
}

void session_point(session &s, int32_t id) {
  char key[16];
  [[maybe_unused]] size_t length = static_cast<size_t>(std::to_chars(key, key + sizeof key - 1, id).ptr - key);
  key[length] = 0;
  switch (s.kind) {
    case target_velmora:
#ifdef VELMORA_BENCH_CLIENT
      if (s.params.empty()) s.params.push_back(param_int(0));
      s.params[0].value.assign(key, length);
      velmora_check(s, client_execute(*s.velmora, sql_point, s.params, s.result, s.error), "point select");
      check_rows(s, s.result.row_count, 1, "point select");
#endif
      break;
    case target_postgres: {
      const char *values[1] = {key};
      PGresult *r = PQexecPrepared(s.pg, "point", 1, values, nullptr, nullptr, 0);
      pg_check(s.pg, r, "point select");
      check_rows(s, PQntuples(r), 1, "point select");
      PQclear(r);
      break;
    }
    case target_sqlite:
    case target_sqlite_each:
      fresh_statement(s, s.point, sql_point);
      sqlite3_bind_int(s.point, 1, id);
      check_rows(s, sqlite_run(s, s.point), 1, "point select");
      break;
    case target_pingpong:
      if (!pingpong_exchange(s.socket, s.scratch, point_request_size(id), 17 + row_reply_size(id)))
        fail("ping-pong exchange");
      break;
  }
}

void session_insert(session &s, int32_t id) {
  char key[16], a[16];
  snprintf(key, sizeof key, "%d", static_cast<int>(id));
  snprintf(a, sizeof a, "%d", static_cast<int>(row_a(id)));
  s.texts[2] = row_b(id);
  s.texts[3] = row_c(id);
  switch (s.kind) {
    case target_velmora:
#ifdef VELMORA_BENCH_CLIENT
      if (s.params.size() != 4) s.params = {param_int(0), param_int(0), param_text(""), param_text("")};
      s.params[0].value = key;
      s.params[1].value = a;
      s.params[2].value = s.texts[2];
      s.params[3].value = s.texts[3];
      velmora_check(s, client_execute(*s.velmora, sql_insert, s.params, s.result, s.error), "insert");
#endif
      break;
    case target_postgres: {
      const char *values[4] = {key, a, s.texts[2].c_str(), s.texts[3].c_str()};
      PGresult *r = PQexecPrepared(s.pg, "insert", 4, values, nullptr, nullptr, 0);
      pg_check(s.pg, r, "insert");
      PQclear(r);
      break;
    }
    case target_sqlite:
    case target_sqlite_each:
      fresh_statement(s, s.insert, sql_insert);
      sqlite3_bind_int(s.insert, 1, id);
      sqlite3_bind_int(s.insert, 2, row_a(id));
      sqlite3_bind_text(s.insert, 3, s.texts[2].data(), static_cast<int>(s.texts[2].size()), SQLITE_STATIC);
      sqlite3_bind_text(s.insert, 4, s.texts[3].data(), static_cast<int>(s.texts[3].size()), SQLITE_STATIC);
      sqlite_run(s, s.insert);
      break;
    case target_pingpong:
      if (!pingpong_exchange(s.socket, s.scratch, insert_request_size(id), 17)) fail("ping-pong exchange");
      break;
  }
}

uint32_t large_reply_size() {
  static uint32_t size = 0;
  if (size == 0) {
    size = 17;
    for (int32_t id = 1; id <= opts.n.large_rows; id++) size += row_reply_size(id);
  }
  return size;
}

void session_large(session &s) {
  int expected = opts.n.large_rows;
  switch (s.kind) {
    case target_velmora:
#ifdef VELMORA_BENCH_CLIENT
      velmora_check(s, client_execute(*s.velmora, sql_large(), s.result, s.error), "large select");
      check_rows(s, s.result.row_count, expected, "large select");
#endif
      break;
    case target_postgres: {
      PGresult *r = PQexecPrepared(s.pg, "large", 0, nullptr, nullptr, nullptr, 0);
      pg_check(s.pg, r, "large select");
      check_rows(s, PQntuples(r), expected, "large select");
      PQclear(r);
      break;
    }
    case target_sqlite:
    case target_sqlite_each:
      fresh_statement(s, s.large, sql_large());
      check_rows(s, sqlite_run(s, s.large), expected, "large select");
      break;
    case target_pingpong:
      if (!pingpong_exchange(s.socket, s.scratch, execute_request_size(sql_large(), {}), large_reply_size()))
        fail("ping-pong exchange");
      break;
  }
}

void session_durable(session &s, int32_t id) {
  char key[16];
  snprintf(key, sizeof key, "%d", static_cast<int>(id));
  s.texts[1] = "value-" + std::string(key);
  switch (s.kind) {
    case target_velmora:
#ifdef VELMORA_BENCH_CLIENT
      if (s.params.size() != 2) s.params = {param_int(0), param_text("")};
      s.params[0].value = key;
      s.params[1].value = s.texts[1];
      velmora_check(s, client_execute(*s.velmora, sql_durable, s.params, s.result, s.error), "durable insert");
#endif
      break;
    case target_postgres: {
      const char *values[2] = {key, s.texts[1].c_str()};
      PGresult *r = PQexecPrepared(s.pg, "durable", 2, values, nullptr, nullptr, 0);
      pg_check(s.pg, r, "durable insert");
      PQclear(r);
      break;
    }
    case target_sqlite:
    case target_sqlite_each:
      fresh_statement(s, s.durable, sql_durable);
      sqlite3_bind_int(s.durable, 1, id);
      sqlite3_bind_text(s.durable, 2, s.texts[1].data(), static_cast<int>(s.texts[1].size()), SQLITE_STATIC);
      sqlite_run(s, s.durable);
      break;
    case target_pingpong: break;
  }
}

// Connect, greet, open, first query, close: what a short-lived client pays.
void connection_setup_once(int kind, int32_t id) {
  if (kind == target_pingpong) {
    int sock = tcp_connect(floor_server.port);
    std::vector<uint8_t> scratch;
    // greeting and challenge, open request and status, then the query
    bool ok = pingpong_exchange(sock, scratch, 4, 16) &&
              pingpong_exchange(sock, scratch, 1 + 4 + 5 + 4 + 5 + 4 + 16, 1) &&
              pingpong_exchange(sock, scratch, point_request_size(id), 17 + row_reply_size(id));
    close(sock);
    if (!ok) fail("ping-pong exchange");
    return;
  }
  auto s = session_open(kind, "bench");
  if (is_sqlite(kind)) session_prepare(*s, true, false, false, false);
  if (kind == target_postgres) {
    // A fresh connection has nothing prepared: its first query goes with its parameters.
    char key[16];
    snprintf(key, sizeof key, "%d", static_cast<int>(id));
    const char *values[1] = {key};
    PGresult *r = PQexecParams(s->pg, sql_point_pg, 1, nullptr, values, nullptr, nullptr, 0);
    pg_check(s->pg, r, "first query");
    check_rows(*s, PQntuples(r), 1, "first query");
    PQclear(r);
    return;
  }
  session_point(*s, id);
}

// ---------------------------------------------------------------------------
// Measuring.

struct measurement {
  double per_second = 0;     // median over the repetitions
  double cpu_us_per_op = -1; // server CPU time per operation, -1 when unknown
  double p50_us = -1, p99_us = -1;
  bool done = false;
};

enum workload {
  workload_point,
  workload_concurrent,
  workload_insert,
  workload_large,
  workload_connect,
  workload_durable_default,
  workload_durable_wal,
  workload_count
};

const char *const workload_names[workload_count] = {
    "1. point select by key, 1 client (queries/s)",
    "2. point select by key, 8 clients (queries/s)",
    "3. insert in one transaction, one statement per row (rows/s)",
    "4. one SELECT of 10k rows × 4 columns (queries/s)",
    "5. connect, greet, open, first query (connections/s)",
    "6a. autocommit single-row INSERT, default journal (commits/s)",
    "6b. autocommit single-row INSERT, WAL (commits/s)",
};

measurement results[workload_count][target_count];

int server_pid(int kind) {
  switch (kind) {
    case target_velmora: return opts.velmora_pid;
    case target_postgres: return opts.pg_pid;
    case target_pingpong: return floor_server.pid;
  }
  return 0;
}

struct memory_report {
  long fresh = 0;  // started, no client yet
  long fresh_rss = 0;
  long idle = 0;   // no client, after the first clients came and went: the baseline
  long greeted = 0, opened = 0, after_large = 0;
  bool done = false;
};
memory_report memory[target_count];

bool has_memory_report(int kind) { return (kind == target_velmora || kind == target_postgres) && server_pid(kind) > 0; }

// One workload on one target: a warm-up, a timed repetition (which says how
// many operations it ran and how long the timed part took), and what to note at
// the end. The lambdas share the target's sessions, which close with the last copy.
struct timed {
  int64_t operations;
  int64_t nanoseconds;
};

struct workload_run {
  std::function<void()> warmup;
  std::function<timed()> repetition;
  std::function<void(measurement &)> finish = [](measurement &) {};
};

timed time_operations(const std::function<int64_t()> &body) {
  int64_t start = now_ns();
  int64_t operations = body();
  return {operations, now_ns() - start};
}

// Runs a workload on every target it applies to. The targets take turns, one
// repetition each, in an order that rotates, so that a change in the machine's
// load in the middle of the run falls on all of them alike. Keeps the median
// rate and the server's CPU time per operation over the timed repetitions.
void run_workload(int w, const std::function<bool(int)> &applies, const std::function<workload_run(int)> &make) {
  std::vector<int> kinds;
  std::vector<workload_run> runs;
  for (int t = 0; t < target_count; t++) {
    if (!target_enabled(t) || !applies(t)) continue;
    kinds.push_back(t);
    runs.push_back(make(t));
  }
  size_t n = kinds.size();
  for (auto &run : runs) run.warmup();
  std::vector<std::vector<double>> rates(n);
  std::vector<double> cpu(n, 0);
  std::vector<int64_t> operations(n, 0);
  for (int r = 0; r < opts.n.repetitions; r++) {
    for (size_t i = 0; i < n; i++) {
      size_t j = (i + static_cast<size_t>(r)) % n;
      int pid = server_pid(kinds[j]);
      double cpu_before = server_cpu_seconds(pid);
      timed t = runs[j].repetition();
      cpu[j] += server_cpu_seconds(pid) - cpu_before;
      operations[j] += t.operations;
      rates[j].push_back(static_cast<double>(t.operations) * 1e9 /
                         static_cast<double>(std::max<int64_t>(t.nanoseconds, 1)));
    }
  }
  for (size_t j = 0; j < n; j++) {
    measurement m;
    m.per_second = median(rates[j]);
    if (server_pid(kinds[j]) > 0 && operations[j] > 0)
      m.cpu_us_per_op = cpu[j] * 1e6 / static_cast<double>(operations[j]);
    m.done = true;
    runs[j].finish(m);
    results[w][kinds[j]] = m;
  }
}

bool every_target(int) { return true; }

workload_run make_point(int kind) {
  std::shared_ptr<session> s = session_open(kind, "bench");
  session_prepare(*s, true, false, false, false);
  auto keys = std::make_shared<key_sequence>(key_sequence{12345, opts.n.table_rows});
  auto latencies = std::make_shared<std::vector<double>>();
  latencies->reserve(static_cast<size_t>(opts.n.point_count * opts.n.repetitions));
  workload_run run;
  run.warmup = [=] {
    for (int i = 0; i < opts.n.point_warmup; i++) session_point(*s, keys->next());
  };
  run.repetition = [=] {
    return time_operations([&] {
      for (int i = 0; i < opts.n.point_count; i++) {
        int64_t start = now_ns();
        session_point(*s, keys->next());
        latencies->push_back(static_cast<double>(now_ns() - start) / 1000.0);
      }
      return static_cast<int64_t>(opts.n.point_count);
    });
  };
  run.finish = [=](measurement &m) {
    m.p50_us = percentile(*latencies, 0.50);
    m.p99_us = percentile(*latencies, 0.99);
  };
  return run;
}

// Every client runs `count` point selects at once, each on its own thread; the
// rate is over the slowest.
void point_select_together(std::vector<std::unique_ptr<session>> &sessions, int count, uint64_t seed) {
  int clients = static_cast<int>(sessions.size());
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      key_sequence keys = {seed + static_cast<uint64_t>(c), opts.n.table_rows};
      ready++;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < count; i++) session_point(*sessions[static_cast<size_t>(c)], keys.next());
    });
  }
  while (ready < clients) std::this_thread::yield();
  go = true;
  for (auto &t : threads) t.join();
}

// In-process SQLite is built with THREADSAFE=0: one thread only.
bool concurrent_applies(int kind) { return !is_sqlite(kind); }

workload_run make_concurrent(int kind) {
  auto sessions = std::make_shared<std::vector<std::unique_ptr<session>>>();
  for (int c = 0; c < opts.n.concurrent_clients; c++) {
    sessions->push_back(session_open(kind, "bench"));
    session_prepare(*sessions->back(), true, false, false, false);
  }
  auto seed = std::make_shared<uint64_t>(777);
  workload_run run;
  run.warmup = [=] { point_select_together(*sessions, opts.n.concurrent_warmup, (*seed)++); };
  run.repetition = [=] {
    return time_operations([&] {
      point_select_together(*sessions, opts.n.concurrent_count, (*seed)++);
      return static_cast<int64_t>(opts.n.concurrent_count) * opts.n.concurrent_clients;
    });
  };
  return run;
}

// A fresh table for each transaction; the rate counts only BEGIN to COMMIT.
timed insert_transaction(session &s) {
  session_exec(s, "DROP TABLE IF EXISTS ins");
  session_exec(s, sql_create_ins);
  session_prepare(s, false, true, false, false);
  timed t = time_operations([&] {
    session_exec(s, "BEGIN");
    for (int32_t id = 1; id <= opts.n.insert_rows; id++) session_insert(s, id);
    session_exec(s, "COMMIT");
    return static_cast<int64_t>(opts.n.insert_rows);
  });
  if (is_sqlite(s.kind)) {
    sqlite3_finalize(s.insert);
    s.insert = nullptr;
  } else if (s.kind == target_postgres) {
    session_exec(s, "DEALLOCATE insert");
  }
  return t;
}

workload_run make_insert(int kind) {
  std::shared_ptr<session> s = session_open(kind, "bench");
  workload_run run;
  run.warmup = [=] { insert_transaction(*s); };
  run.repetition = [=] { return insert_transaction(*s); };
  return run;
}

workload_run make_large(int kind) {
  std::shared_ptr<session> s = session_open(kind, "bench");
  session_prepare(*s, false, false, true, false);
  workload_run run;
  run.warmup = [=] {
    for (int i = 0; i < opts.n.large_warmup; i++) session_large(*s);
  };
  run.repetition = [=] {
    return time_operations([&] {
      for (int i = 0; i < opts.n.large_count; i++) session_large(*s);
      return static_cast<int64_t>(opts.n.large_count);
    });
  };
  // Noted while the client is still connected.
  run.finish = [=](measurement &) {
    if (!has_memory_report(kind)) return;
    settle();
    memory[kind].after_large = server_pss_kib(server_pid(kind));
  };
  return run;
}

workload_run make_connect(int kind) {
  auto keys = std::make_shared<key_sequence>(key_sequence{999, opts.n.table_rows});
  workload_run run;
  run.warmup = [=] {
    for (int i = 0; i < opts.n.connect_warmup; i++) connection_setup_once(kind, keys->next());
  };
  run.repetition = [=] {
    return time_operations([&] {
      for (int i = 0; i < opts.n.connect_count; i++) connection_setup_once(kind, keys->next());
      return static_cast<int64_t>(opts.n.connect_count);
    });
  };
  return run;
}

bool durable_applies(int kind) { return kind != target_pingpong; }
// PostgreSQL runs the durable inserts once, with its defaults.
bool wal_applies(int kind) { return kind != target_pingpong && kind != target_postgres; }

workload_run make_durable(int kind, const std::string &database, bool wal) {
  bool create = kind != target_postgres;
  std::shared_ptr<session> s = session_open(kind, kind == target_postgres ? "bench" : database, create);
  if (wal && kind != target_postgres) session_exec(*s, "PRAGMA journal_mode=WAL");
  session_exec(*s, sql_create_dur);
  session_exec(*s, "DELETE FROM dur");
  session_prepare(*s, false, false, false, true);
  auto id = std::make_shared<int32_t>(0);
  workload_run run;
  run.warmup = [=] {
    for (int i = 0; i < opts.n.durable_warmup; i++) session_durable(*s, ++*id);
  };
  run.repetition = [=] {
    return time_operations([&] {
      for (int i = 0; i < opts.n.durable_count; i++) session_durable(*s, ++*id);
      return static_cast<int64_t>(opts.n.durable_count);
    });
  };
  return run;
}

#ifdef VELMORA_BENCH_CLIENT
std::unique_ptr<session> velmora_greeted() {
  auto s = std::make_unique<session>();
  s->kind = target_velmora;
  s->velmora = std::make_unique<client_connection>();
  velmora_check(*s, client_connect(*s->velmora, "127.0.0.1", opts.velmora_port, 30000, s->error), "connect");
  velmora_check(*s, client_greet(*s->velmora, s->error), "greet");
  return s;
}
#endif

// The server alone before any client came; then idle again after one client
// came and went (the baseline: what the first client sets up once, such as the
// random generator, is not charged to every connection); then with idle
// clients that connected and greeted, and with the same clients after they
// opened a database. Runs before any data is loaded, so that the clients cannot
// settle in memory that the loading freed.
void run_memory(int kind) {
  if (!has_memory_report(kind)) return;
  int pid = server_pid(kind);
  settle();
  memory[kind].fresh = server_pss_kib(pid);
  memory[kind].fresh_rss = server_rss_kib(pid);
  std::vector<std::unique_ptr<session>> idle;
#ifdef VELMORA_BENCH_CLIENT
  if (kind == target_velmora) {
    velmora_greeted();
    settle();
    memory[kind].idle = server_pss_kib(pid);
    for (int i = 0; i < opts.n.idle_clients; i++) idle.push_back(velmora_greeted());
    settle();
    memory[kind].greeted = server_pss_kib(pid);
    for (auto &s : idle)
      velmora_check(*s, client_open(*s->velmora, "idle", opts.velmora_user, opts.velmora_password, true, s->error),
                    "open");
  }
#endif
  if (kind == target_postgres) {
    session_open(kind, "idle");
    settle();
    memory[kind].idle = server_pss_kib(pid);
    for (int i = 0; i < opts.n.idle_clients; i++) idle.push_back(session_open(kind, "idle"));
  }
  settle();
  memory[kind].opened = server_pss_kib(pid);
  idle.clear();
  settle();
  memory[kind].done = true;
}

// Creates and fills the point-select table.
void load(int kind) {
  if (kind == target_pingpong) return;
  auto s = session_open(kind, "bench", true);
  session_exec(*s, "DROP TABLE IF EXISTS bench");
  session_exec(*s, sql_create_bench);
  session_exec(*s, kind == target_postgres ? sql_load_pg() : sql_load_sqlite());
  if (kind == target_postgres) session_exec(*s, "VACUUM ANALYZE bench");
}

// ---------------------------------------------------------------------------
// Report.

std::string figure(double value) {
  char text[64];
  if (value >= 100)
    snprintf(text, sizeof text, "%.0f", value);
  else if (value >= 10)
    snprintf(text, sizeof text, "%.1f", value);
  else
    snprintf(text, sizeof text, "%.2f", value);
  // Thousands separated by a space, for readability.
  std::string digits = text, grouped;
  size_t end = std::min(digits.find('.'), digits.size());
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && i < end && (end - i) % 3 == 0) grouped += ' ';
    grouped += digits[i];
  }
  return grouped;
}

std::string cell(const measurement &m) { return m.done ? figure(m.per_second) : "—"; }

std::string ratio(const measurement &a, const measurement &b) {
  if (!a.done || !b.done || b.per_second <= 0) return "—";
  char text[32];
  snprintf(text, sizeof text, "%.2f×", a.per_second / b.per_second);
  return text;
}

void print_report() {
  printf("| workload | Velmora | PostgreSQL | SQLite in-process | SQLite, prepared per statement | TCP ping-pong | "
         "Velmora ÷ PostgreSQL | Velmora ÷ SQLite | Velmora ÷ ping-pong |\n");
  printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int w = 0; w < workload_count; w++) {
    auto &row = results[w];
    // PostgreSQL runs the durable inserts once, with its defaults; both rows compare against it.
    const measurement &pg = (w == workload_durable_wal) ? results[workload_durable_default][target_postgres]
                                                        : row[target_postgres];
    printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", workload_names[w], cell(row[target_velmora]).c_str(),
           cell(pg).c_str(), cell(row[target_sqlite]).c_str(), cell(row[target_sqlite_each]).c_str(),
           cell(row[target_pingpong]).c_str(),
           ratio(row[target_velmora], pg).c_str(), ratio(row[target_velmora], row[target_sqlite]).c_str(),
           ratio(row[target_velmora], row[target_pingpong]).c_str());
  }

  printf("\nServer CPU time per operation (µs; the server's whole process tree, measured over the timed "
         "repetitions):\n\n");
  printf("| workload | Velmora | PostgreSQL | TCP ping-pong |\n|---|---:|---:|---:|\n");
  for (int w = 0; w < workload_count; w++) {
    auto cpu = [&](int t) {
      const measurement &m = results[w][t];
      return m.done && m.cpu_us_per_op >= 0 ? figure(m.cpu_us_per_op) : std::string("—");
    };
    printf("| %s | %s | %s | %s |\n", workload_names[w], cpu(target_velmora).c_str(), cpu(target_postgres).c_str(),
           cpu(target_pingpong).c_str());
  }

  printf("\nLatency of workload 1 (µs, over every timed request):\n\n");
  printf("| | Velmora | PostgreSQL | SQLite in-process | SQLite, prepared per statement | TCP ping-pong |\n"
         "|---|---:|---:|---:|---:|---:|\n");
  auto latency = [&](int t, bool p99) {
    const measurement &m = results[workload_point][t];
    return m.done ? figure(p99 ? m.p99_us : m.p50_us) : std::string("—");
  };
  for (int p = 0; p < 2; p++)
    printf("| %s | %s | %s | %s | %s | %s |\n", p ? "p99" : "p50", latency(target_velmora, p).c_str(),
           latency(target_postgres, p).c_str(), latency(target_sqlite, p).c_str(),
           latency(target_sqlite_each, p).c_str(), latency(target_pingpong, p).c_str());

  printf("\nServer memory (KiB; anonymous and shared memory, proportional set size, summed over the server's "
         "processes):\n\n");
  printf("| | Velmora | PostgreSQL |\n|---|---:|---:|\n");
  auto kib = [&](int t, long memory_report::*field) {
    return memory[t].done ? std::to_string(memory[t].*field) : std::string("—");
  };
  auto per_client = [&](int t, long memory_report::*field) {
    if (!memory[t].done || memory[t].*field == 0) return std::string("—");
    char text[32];
    snprintf(text, sizeof text, "%.1f",
             static_cast<double>(memory[t].*field - memory[t].idle) / opts.n.idle_clients);
    return std::string(text);
  };
  printf("| resident set when started, code and libraries included (VmRSS) | %s | %s |\n",
         kib(target_velmora, &memory_report::fresh_rss).c_str(), kib(target_postgres, &memory_report::fresh_rss).c_str());
  printf("| started, no client yet | %s | %s |\n", kib(target_velmora, &memory_report::fresh).c_str(),
         kib(target_postgres, &memory_report::fresh).c_str());
  printf("| idle, after a first client came and went (the baseline below) | %s | %s |\n",
         kib(target_velmora, &memory_report::idle).c_str(), kib(target_postgres, &memory_report::idle).c_str());
  printf("| %d idle clients, connected and greeted | %s | — |\n", opts.n.idle_clients,
         kib(target_velmora, &memory_report::greeted).c_str());
  printf("| per client, connected and greeted | %s | — |\n", per_client(target_velmora, &memory_report::greeted).c_str());
  printf("| %d idle clients, database open | %s | %s |\n", opts.n.idle_clients,
         kib(target_velmora, &memory_report::opened).c_str(), kib(target_postgres, &memory_report::opened).c_str());
  printf("| per client, database open | %s | %s |\n", per_client(target_velmora, &memory_report::opened).c_str(),
         per_client(target_postgres, &memory_report::opened).c_str());
  printf("| after workload 4, its client still connected | %s | %s |\n",
         kib(target_velmora, &memory_report::after_large).c_str(),
         kib(target_postgres, &memory_report::after_large).c_str());

  // The targets, judged on the figures above.
  auto velmora = [&](int w) { return results[w][target_velmora]; };
  auto verdict = [&](bool known, bool met) { return !known ? "not measured" : met ? "met" : "missed"; };
  auto versus = [&](int w, int t, double factor) {
    const measurement &a = velmora(w), &b = results[w][t];
    bool known = a.done && b.done;
    printf("| %s ≥ %.2g× %s | %s | %s |\n", workload_names[w], factor, target_names[t], ratio(a, b).c_str(),
           verdict(known, known && a.per_second >= factor * b.per_second));
  };
  printf("\nTargets:\n\n| target | measured | verdict |\n|---|---:|---|\n");
  versus(workload_point, target_postgres, 2);
  versus(workload_point, target_pingpong, 0.6);
  versus(workload_concurrent, target_postgres, 1.5);
  versus(workload_insert, target_postgres, 2);
  versus(workload_large, target_postgres, 1);
  std::string per = per_client(target_velmora, &memory_report::greeted);
  bool known = memory[target_velmora].done && memory[target_velmora].greeted > 0;
  double per_kib = known ? static_cast<double>(memory[target_velmora].greeted - memory[target_velmora].idle) /
                               opts.n.idle_clients
                         : 0;
  printf("| idle memory per connection (connected and greeted) ≤ 8 KiB | %s KiB | %s |\n", per.c_str(),
         verdict(known, per_kib <= 8));
}

void usage() {
  fputs(
      "usage: velmora_bench [--quick] [--repetitions N]\n"
      "         [--velmora-port PORT --velmora-pid PID]   (password in VELMORA_BENCH_PASSWORD)\n"
      "         [--postgres CONNINFO --postgres-pid PID]  (password in PGPASSWORD)\n"
      "         [--sqlite-dir DIR] [--no-pingpong] [--server-nice N] [--workloads 123456m]\n",
      stderr);
  exit(2);
}

void parse(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--quick") {
      opts.quick = true;
      opts.n = quick_counts;
    } else if (a == "--repetitions") {
      opts.n.repetitions = std::max(1, atoi(value().c_str()));
    } else if (a == "--velmora-port") {
      opts.velmora_port = atoi(value().c_str());
    } else if (a == "--velmora-pid") {
      opts.velmora_pid = atoi(value().c_str());
    } else if (a == "--postgres") {
      opts.pg_conninfo = value();
    } else if (a == "--postgres-pid") {
      opts.pg_pid = atoi(value().c_str());
    } else if (a == "--sqlite-dir") {
      opts.sqlite_dir = value();
    } else if (a == "--workloads") {
      opts.workloads = value();
    } else if (a == "--server-nice") {
      opts.server_nice = atoi(value().c_str());
    } else if (a == "--no-pingpong") {
      opts.pingpong = false;
    } else {
      usage();
    }
  }
  if (const char *password = getenv("VELMORA_BENCH_PASSWORD")) opts.velmora_password = password;
#ifndef VELMORA_BENCH_CLIENT
  if (opts.velmora_port > 0) fprintf(stderr, "velmora_bench: built without the client library; Velmora left out\n");
#endif
}

}  // namespace

int main(int argc, char **argv) {
  parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (opts.pingpong) floor_server = pingpong_start();

  auto wanted = [](char w) { return opts.workloads.find(w) != std::string::npos; };
  for (int t = 0; t < target_count; t++) {
    if (!target_enabled(t)) continue;
    fprintf(stderr, "velmora_bench: %s\n", target_names[t]);
    if (wanted('m')) run_memory(t);
    load(t);
  }
  // A pause before each workload lets closed connections and ended backends go
  // before the next one starts timing.
  if (wanted('1')) settle(), run_workload(workload_point, every_target, make_point);
  if (wanted('2')) settle(), run_workload(workload_concurrent, concurrent_applies, make_concurrent);
  if (wanted('3')) settle(), run_workload(workload_insert, every_target, make_insert);
  if (wanted('4')) settle(), run_workload(workload_large, every_target, make_large);
  if (wanted('5')) settle(), run_workload(workload_connect, every_target, make_connect);
  if (wanted('6')) {
    settle();
    run_workload(workload_durable_default, durable_applies,
                 [](int t) { return make_durable(t, "benchrollback", false); });
    run_workload(workload_durable_wal, wal_applies, [](int t) { return make_durable(t, "benchwal", true); });
  }
  pingpong_stop(floor_server);

  print_report();
  const counts &n = opts.n;
  printf("\nCounts: %d timed repetitions after one warm-up; table of %d rows; workload 1: %d queries (warm-up %d); "
         "workload 2: %d clients × %d queries (warm-up %d each); workload 3: %d rows; workload 4: %d rows, %d queries "
         "(warm-up %d); workload 5: %d connections (warm-up %d); workload 6: %d commits (warm-up %d); %d idle "
         "clients.\n",
         n.repetitions, n.table_rows, n.point_count, n.point_warmup, n.concurrent_clients, n.concurrent_count,
         n.concurrent_warmup, n.insert_rows, n.large_rows, n.large_count, n.large_warmup, n.connect_count,
         n.connect_warmup, n.durable_count, n.durable_warmup, n.idle_clients);
  return 0;
}
