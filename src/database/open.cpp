// The open and create command: admits the client, turns the database name into a
// file inside the data directory and opens it as the connection's database.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "database/database.h"
#include "database/internal.h"
#include "database/messages.h"
#include "diag/log.h"
#include "platform/settings.h"

namespace {

constexpr char database_file_suffix[] = ".db";
constexpr int busy_timeout_milliseconds = 1000;

// Everything up to the engine's answer; the status byte of the reply.
uint8_t open_request(protocol *p, int create) {
  // Copied at once: the credential check and the path must see the same directory.
  char directory[setting_max_length + 2];
  const char *area = get_data_dir();
  if (area == nullptr) {
    log_error("%s", database_message::data_dir_not_set);
    return wire::status_failed;
  }
  std::strcpy(directory, area);

  counted_string name, user, password;
  int32_t offset = 1;
  if (frame_get_string(p->input, offset, &name) != 0) return wire::status_failed;
  offset += 4 + name.length;
  if (frame_get_string(p->input, offset, &user) != 0) return wire::status_failed;
  offset += 4 + user.length;
  if (frame_get_string(p->input, offset, &password) != 0) return wire::status_failed;

  if (credentials_check(directory, p->challenge, user, password) != 0) return wire::status_failed;
  if (check_database_name(name.bytes, name.length) != 0) return wire::status_failed;

  size_t directory_length = std::strlen(directory);
  size_t name_length = static_cast<size_t>(name.length);
  char *path = static_cast<char *>(std::malloc(directory_length + name_length + sizeof database_file_suffix));
  if (path == nullptr) return wire::status_failed;
  std::memcpy(path, directory, directory_length);
  std::memcpy(path + directory_length, name.bytes, name_length);
  std::memcpy(path + directory_length + name_length, database_file_suffix, sizeof database_file_suffix);

  protocol_close_database(p);
  int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE;
  int result = sqlite3_open_v2(path, &p->db, flags, nullptr);
  std::free(path);

  uint8_t status = wire::status_open;
  if (result == SQLITE_OK) {
    sqlite3_busy_timeout(p->db, busy_timeout_milliseconds);
  } else {
    status = wire::status_failed;
    log_error("%s", sqlite3_errmsg(p->db));
  }
  if (p->db != nullptr) guard_install(p->db);
  p->state = protocol_state_opened;
  return status;
}

}  // namespace

int protocol_open_database(protocol *p, int create) {
  uint8_t status = open_request(p, create);
  buffer_clear(p->output);
  frame_append(p->output, &status, 1);
  return status == wire::status_open ? 0 : -1;
}

int protocol_close_database(protocol *p) {
  if (p->db != nullptr) {
    sqlite3_close(p->db);
    p->db = nullptr;
  }
  return 0;
}
