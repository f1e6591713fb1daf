// Fuzz target: the protocol engine with the real database commands behind it,
// on a data directory of its own. The input is a script of connection events
// (raw chunks, serving, partial sends, a greeting, and open or execute requests
// that the harness frames itself, with the right challenge answer when asked),
// so that every state is reached and the execute command runs real SQL.
//
// Besides what the sanitizers catch, every step is checked against the
// protocol's rules: when a chunk may be refused, the shape of every reply, that
// no open is admitted without the right answer, and that nothing appears outside
// the data directory. Each input starts from an empty data directory holding
// only admin.dat, so a crash reproduces from its input alone.
//
// While an input runs, the working directory is the sandbox around the data
// directory, so a relative path that escapes the data directory is seen too.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "database/database.h"
#include "diag/log.h"
#include "platform/crypto.h"
#include "platform/settings.h"
#include "protocol/protocol.h"
#include "protocol/wire.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr char admin_password[] = "fuzz";
constexpr char not_authenticated[] = "Clientul nu este autentificat.";
// Statements that run longer than this many engine steps (times 1000) are
// interrupted, so that one input cannot stall the run; the server itself sets
// no such limit.
constexpr int progress_limit = 2000;

void require(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "protocol fuzz: %s\n", what);
    std::abort();
  }
}

struct sandbox {
  std::string root;    // holds only data/ and velmora.conf
  std::string data;    // the data directory
  uint8_t digest[md5_digest_size];
  int home = -1;       // the working directory to return to after each input
};

sandbox box;

void remove_tree(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat st;
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        remove_tree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

void remove_sandbox() { remove_tree(box.root); }

void write_file(const std::string &path, const void *content, size_t length) {
  FILE *file = std::fopen(path.c_str(), "wb");
  require(file != nullptr, "cannot write a sandbox file");
  require(std::fwrite(content, 1, length, file) == length, "short write");
  std::fclose(file);
}

std::vector<std::string> entries(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  require(dir != nullptr, "sandbox folder vanished");
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

void sandbox_open() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmora-fuzz-XXXXXX";
  require(mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
  box.root = pattern;
  box.data = box.root + "/data";
  require(mkdir(box.data.c_str(), 0700) == 0, "mkdir failed");
  std::string config = "DataDir = " + box.data + "\nLogLevel = none\n";
  write_file(box.root + "/velmora.conf", config.data(), config.size());
  setenv(settings_file_variable, (box.root + "/velmora.conf").c_str(), 1);
  log_configure();
  require(crypto_md5(reinterpret_cast<const uint8_t *>(admin_password), sizeof admin_password - 1,
                     box.digest) == 0,
          "md5 failed");
  write_file(box.data + "/admin.dat", box.digest, sizeof box.digest);
  box.home = open(".", O_RDONLY | O_DIRECTORY);
  require(box.home >= 0, "cannot hold the working directory");
  std::atexit(remove_sandbox);
}

// Nothing but data/ and velmora.conf around the data directory, admin.dat
// intact; then the data directory is emptied for the next input.
void sandbox_check_and_clean() {
  for (const std::string &name : entries(box.root)) {
    require(name == "data" || name == "velmora.conf", "a file appeared outside the data directory");
  }
  uint8_t held[md5_digest_size + 1];
  FILE *file = std::fopen((box.data + "/admin.dat").c_str(), "rb");
  require(file != nullptr, "admin.dat vanished");
  size_t n = std::fread(held, 1, sizeof held, file);
  std::fclose(file);
  require(n == md5_digest_size && std::memcmp(held, box.digest, n) == 0, "admin.dat changed");
  for (const std::string &name : entries(box.data)) {
    if (name == "admin.dat") continue;
    std::string path = box.data + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      remove_tree(path);
    } else {
      unlink(path.c_str());
    }
  }
}

// The fuzz input, read front to back; reads past its end give zeros and nothing.
struct script {
  const uint8_t *at;
  size_t left;
  bool empty() const { return left == 0; }
  uint8_t byte() {
    if (left == 0) return 0;
    left--;
    return *at++;
  }
  bytes take(size_t n) {
    if (n > left) n = left;
    bytes out(at, at + n);
    at += n;
    left -= n;
    return out;
  }
};

void put_int(bytes &out, int32_t value) {
  uint8_t four[4];
  wire::put_int32(four, value);
  out.insert(out.end(), four, four + 4);
}

void put_string(bytes &out, const bytes &text) {
  put_int(out, static_cast<int32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

bytes frame_of(const bytes &payload) {
  bytes out;
  put_string(out, payload);
  return out;
}

bytes text_of(const char *text) { return bytes(text, text + std::strlen(text)); }

bool name_allowed(const bytes &name) {
  if (name.empty() || name == text_of("..")) return false;
  for (uint8_t c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == 0) return false;
  }
  return true;
}

// A counted string read the way the wire defines it, independently of the
// frame reads under test. False when it runs past the payload.
bool read_counted(const bytes &payload, size_t &at, bytes &out) {
  if (at + 4 > payload.size()) return false;
  int32_t count = wire::get_int32(payload.data() + at);
  at += 4;
  if (count <= 0) {
    out.clear();
    return true;
  }
  if (static_cast<size_t>(count) > payload.size() - at) return false;
  out.assign(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at) + count);
  at += static_cast<size_t>(count);
  return true;
}

int progress_calls = 0;
int progress_stop(void *) { return ++progress_calls > progress_limit; }

struct connection {
  protocol *p = nullptr;

  void start() { p = protocol_new(); }
  void drop() {
    protocol_free(p);
    p = nullptr;
  }

  bytes input_payload() {
    return bytes(buffer_data(p->input) + wire::header_size, buffer_data(p->input) + buffer_length(p->input));
  }

  // One chunk, with what the protocol may answer to it.
  void feed(const bytes &chunk) {
    if (chunk.empty()) return;
    bool was_ready = p->request_ready != 0;
    int32_t state = p->state;
    int result = protocol_feed(p, chunk.data(), static_cast<int32_t>(chunk.size()));
    if (was_ready) {
      require(result == -1, "a chunk was taken while a request waited");
    } else if (state == protocol_state_new) {
      bool greeting = chunk.size() == 1 && chunk[0] == wire::greeting;
      require(result == (greeting ? 0 : -1), "greeting rule broken");
      if (greeting) {
        require(p->state == protocol_state_greeted && p->reply_pending == 1, "greeting not answered");
        require(buffer_length(p->output) == 4 + wire::challenge_size, "challenge frame size");
      }
    } else if (result == -1) {
      require(buffer_length(p->input) >= 4, "refused before the header was complete");
      int32_t declared = frame_payload_length(p->input);
      require(declared < 0 || declared > wire::max_payload ||
                  (state < protocol_state_opened && declared > wire::max_payload_before_open),
              "a frame within the limits was refused");
    } else if (p->request_ready) {
      require(buffer_length(p->input) == static_cast<uint32_t>(frame_payload_length(p->input)) + 4,
              "ready request is not exactly one frame");
    }
    if (result != 0) drop();
  }

  void check_open_reply(const bytes &request, int32_t state_before, sqlite3 *db_before, const bytes &reply) {
    require(reply.size() == 1 && (reply[0] == wire::status_open || reply[0] == wire::status_failed),
            "open reply is not one status byte");
    size_t at = 1;
    bytes name, user, password;
    bool parsed = read_counted(request, at, name) && read_counted(request, at, user) &&
                  read_counted(request, at, password);
    uint8_t answer[md5_digest_size];
    require(crypto_hmac_md5(box.digest, sizeof box.digest, p->challenge, wire::challenge_size, answer) == 0,
            "hmac failed");
    bool admitted = parsed && user == text_of("admin") && password == bytes(answer, answer + md5_digest_size);
    bool reaches_engine = admitted && name_allowed(name);
    if (!reaches_engine) {
      require(reply[0] == wire::status_failed, "an open was admitted without the right credentials and name");
      require(p->state == state_before && p->db == db_before, "a refused open changed the connection");
      return;
    }
    require(p->state == protocol_state_opened, "an open that reached the engine left the state");
    if (reply[0] == wire::status_open) {
      std::string path = box.data + "/" + std::string(name.begin(), name.end()) + ".db";
      struct stat st;
      require(stat(path.c_str(), &st) == 0, "an opened database is not in the data directory");
    } else {
      // 'C' fails on a valid name only when the name is too long for a file name.
      require(request[0] == wire::command_open || name.size() + 3 > 255, "a create with a valid name failed");
    }
  }

  void check_execute_reply(int32_t state_before, const bytes &reply) {
    require(!reply.empty(), "empty execute reply");
    if (state_before < protocol_state_opened) {
      bytes expected{wire::reply_error};
      put_int(expected, 0);
      put_string(expected, text_of(not_authenticated));
      require(reply == expected, "execute before the open step is not the not-authenticated reply");
      return;
    }
    if (reply[0] == wire::reply_error) {
      require(reply.size() >= 9, "short error reply");
      int32_t length = wire::get_int32(reply.data() + 5);
      require(length >= 0 && static_cast<size_t>(length) + 9 == reply.size(), "error reply length");
      return;
    }
    require(reply[0] == wire::reply_result, "execute reply kind");
    require(reply.size() >= wire::result_header_size, "short result reply");
    int32_t rows = wire::get_int32(reply.data() + wire::result_rows_offset);
    int32_t columns = wire::get_int32(reply.data() + wire::result_columns_offset);
    require(rows >= 0 && columns >= 0, "negative row or column count");
    size_t at = wire::result_header_size;
    for (int64_t value = 0; value < static_cast<int64_t>(rows) * columns; value++) {
      require(at + 4 <= reply.size(), "row values run past the reply");
      int32_t length = wire::get_int32(reply.data() + at);
      require(length >= 0 && static_cast<size_t>(length) <= reply.size() - at - 4, "value length");
      at += 4 + static_cast<size_t>(length);
    }
    require(at == reply.size(), "bytes after the last row");
  }

  // The event loop's write step: process when allowed, then send it all.
  void serve() {
    process();
    send(INT32_MAX);
  }

  void process() {
    if (p->request_ready && !p->reply_pending) {
      bytes request = input_payload();
      int32_t state_before = p->state;
      sqlite3 *db_before = p->db;
      if (p->db != nullptr) sqlite3_progress_handler(p->db, 1000, progress_stop, nullptr);
      progress_calls = 0;
      protocol_process(p);
      require(p->request_ready == 0 && p->reply_pending == 1 && p->bytes_sent == 0, "flags after process");
      require(buffer_length(p->input) == 0, "input not cleared");
      require(p->stmt == nullptr, "a statement outlived its request");
      require(buffer_length(p->output) >= 4 &&
                  static_cast<uint32_t>(frame_payload_length(p->output)) + 4 == buffer_length(p->output),
              "the reply is not one frame");
      bytes reply(buffer_data(p->output) + 4, buffer_data(p->output) + buffer_length(p->output));
      uint8_t code = request.empty() ? 0 : request[0];
      if (code == wire::command_create || code == wire::command_open) {
        check_open_reply(request, state_before, db_before, reply);
      } else if (code == wire::command_execute) {
        require(p->state == state_before && p->db == db_before, "execute changed the connection");
        check_execute_reply(state_before, reply);
      } else {
        require(reply.size() == 24 && reply[22] == code, "invalid command reply");
      }
    }
  }

  void send(int32_t most) {
    const uint8_t *start = nullptr;
    int32_t count = 0;
    protocol_pending_output(p, &start, &count);
    if (count <= 0) return;
    int32_t n = count < most ? count : most;
    protocol_output_sent(p, n);
    if (n == count) {
      require(p->reply_pending == 0 && p->bytes_sent == 0 && p->output->capacity == buffer_block_size,
              "reply not released after its last byte");
    }
  }

  void login(uint8_t choice) {
    bytes payload{(choice & 1) ? wire::command_create : wire::command_open};
    std::string name = "f" + std::to_string((choice >> 1) & 3);
    put_string(payload, bytes(name.begin(), name.end()));
    put_string(payload, text_of((choice >> 5) & 1 ? "Admin" : "admin"));
    uint8_t answer[md5_digest_size + 1];
    require(crypto_hmac_md5(box.digest, sizeof box.digest, p->challenge, wire::challenge_size, answer) == 0,
            "hmac failed");
    answer[md5_digest_size] = 0x5A;
    switch ((choice >> 3) & 3) {
      case 0: put_string(payload, bytes(answer, answer + md5_digest_size)); break;
      case 1: answer[choice % md5_digest_size] ^= 0x01; put_string(payload, bytes(answer, answer + md5_digest_size)); break;
      case 2: put_string(payload, bytes()); break;
      default: put_string(payload, bytes(answer, answer + md5_digest_size + 1)); break;
    }
    feed(frame_of(payload));
  }

  // An execute request from the script: SQL, the count byte, then as many
  // entries as the script still holds (fewer than announced is a test too).
  void execute(script &s) {
    bytes payload{wire::command_execute};
    put_string(payload, s.take(s.byte()));
    payload.push_back(0);
    uint8_t count = s.byte();
    payload.push_back(count);
    for (int i = 0; i < count && !s.empty(); i++) {
      payload.push_back(s.byte());
      put_string(payload, s.take(s.byte()));
    }
    bytes request = frame_of(payload);
    // Chunks of at most 1024 bytes, as the network layer reads them.
    for (size_t at = 0; at < request.size() && p != nullptr; at += 1024) {
      size_t n = request.size() - at < 1024 ? request.size() - at : 1024;
      feed(bytes(request.begin() + static_cast<long>(at), request.begin() + static_cast<long>(at + n)));
    }
  }
};

enum operation : uint8_t {
  operation_feed,       // one raw chunk: a length byte (255 = a full 1024-byte read), then the bytes
  operation_serve,      // process the waiting request if allowed, then send the whole reply
  operation_send_some,  // send at most (byte + 1) bytes of the pending reply
  operation_login,      // an open request framed by the harness, answer chosen by a byte
  operation_execute,    // an execute request framed by the harness
  operation_greet,      // the greeting byte, alone in its chunk
  operation_process,    // process the waiting request if allowed, send nothing yet
  operation_count,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (box.root.empty()) sandbox_open();
  require(chdir(box.root.c_str()) == 0, "chdir to the sandbox failed");

  script s{data, size};
  connection c;
  c.start();
  int connections = 1;
  while (!s.empty()) {
    if (c.p == nullptr) {
      // The peer was dropped; the next events belong to a new connection.
      if (++connections > 8) break;
      c.start();
    }
    switch (s.byte() % operation_count) {
      case operation_feed: {
        uint8_t n = s.byte();
        c.feed(s.take(n == 255 ? 1024 : n + 1u));
        break;
      }
      case operation_serve: c.serve(); break;
      case operation_send_some: c.send(s.byte() + 1); break;
      case operation_login: c.login(s.byte()); break;
      case operation_execute: c.execute(s); break;
      case operation_greet: c.feed(bytes{wire::greeting}); break;
      case operation_process: c.process(); break;
    }
  }
  if (c.p != nullptr) c.drop();

  sandbox_check_and_clean();
  require(fchdir(box.home) == 0, "cannot return to the working directory");
  return 0;
}
