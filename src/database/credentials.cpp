// The administrator's credential check: the password field carries HMAC-MD5 of
// the connection's challenge keyed with the MD5 digest kept in admin.dat, so the
// password itself never travels and a recorded answer is useless elsewhere.
#include <cstring>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/internal.h"
#include "database/messages.h"
#include "diag/log.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/settings.h"

namespace {

constexpr char admin_user[] = "admin";
constexpr char admin_file_name[] = "admin.dat";

// The digest from admin.dat, which is made from the AdminPassword setting when
// it is missing. 0, or -1 after logging why no digest could be had.
int admin_digest_load(const char *directory, uint8_t *digest) {
  std::string path = std::string(directory) + admin_file_name;
  size_t length = 0;
  uint32_t error = 0;
  int read = file_read_small(path.c_str(), digest, md5_digest_size, &length, &error);
  if (read == file_read_ok) {
    if (length == md5_digest_size) return 0;
    log_error(database_message::admin_file_invalid, path.c_str());
    return -1;
  }
  if (read == file_read_failed) {
    log_system_error(path.c_str(), format_system_error(error));
    return -1;
  }

  std::optional<std::string> password = settings_read(setting_admin_password);
  if (!password || password->empty()) {
    log_error(database_message::admin_file_missing, path.c_str(), setting_admin_password, setting_admin_password);
    return -1;
  }
  if (crypto_md5(reinterpret_cast<const uint8_t *>(password->data()), password->size(), digest) != 0) return -1;
  if (file_write_private(path.c_str(), digest, md5_digest_size, &error) != 0) {
    log_system_error(path.c_str(), format_system_error(error));
    return -1;
  }
  log_notice(database_message::admin_file_created, path.c_str(), setting_admin_password);
  return 0;
}

}  // namespace

int credentials_check(const char *directory, const uint8_t *challenge, counted_string user, counted_string password) {
  // The digest is loaded first so that a missing credential is logged whoever asks.
  uint8_t digest[md5_digest_size];
  if (admin_digest_load(directory, digest) != 0) return -1;
  if (user.length != static_cast<int32_t>(sizeof admin_user - 1) ||
      std::memcmp(user.bytes, admin_user, sizeof admin_user - 1) != 0) {
    return -1;
  }
  if (password.length != md5_digest_size) return -1;
  uint8_t expected[md5_digest_size];
  if (crypto_hmac_md5(digest, sizeof digest, challenge, wire::challenge_size, expected) != 0) return -1;
  return crypto_equal(expected, password.bytes, md5_digest_size) ? 0 : -1;
}

int check_credentials(protocol *p, counted_string user, counted_string password) {
  const char *directory = get_data_dir();
  if (directory == nullptr) {
    log_error("%s", database_message::data_dir_not_set);
    return -1;
  }
  return credentials_check(directory, p->challenge, user, password);
}
