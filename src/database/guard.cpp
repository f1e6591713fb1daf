// Keeps SQL inside the data directory. ATTACH (which VACUUM INTO runs too) takes
// any file path and would let a client read, create or overwrite files the server
// can reach, past the database-name check; the directory pragmas move files.
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "database/database.h"
#include "database/internal.h"
#include "platform/files.h"

namespace {

constexpr char database_file_suffix[] = ".db";
constexpr size_t suffix_length = sizeof database_file_suffix - 1;

// A database file directly inside the current data directory, named as the open
// command would name one; a file that does not exist yet is judged by its
// directory. `file` is null when the target is not a plain string literal.
bool attach_target_allowed(const char *file) {
  if (file == nullptr) return false;
  if (file[0] == '\0' || std::strcmp(file, ":memory:") == 0) return true;

  const char *directory_text = get_data_dir();
  if (directory_text == nullptr) return false;
  std::string directory;
  if (path_resolve(directory_text, &directory) != 0) return false;
  if (directory.back() != path_separator) directory += path_separator;

  std::string target;
  if (path_resolve(file, &target) != 0) return false;
  if (target.size() <= directory.size() || target.compare(0, directory.size(), directory) != 0) return false;
  std::string name = target.substr(directory.size());
  if (name.find(path_separator) != std::string::npos) return false;
  if (name.size() <= suffix_length ||
      name.compare(name.size() - suffix_length, suffix_length, database_file_suffix) != 0) {
    return false;
  }
  return check_database_name(reinterpret_cast<const uint8_t *>(name.data()),
                             static_cast<int32_t>(name.size() - suffix_length)) == 0;
}

// fts3_tokenizer reads and plants native pointers: the engine switches it off
// for SQL text but not for a bound argument, and every argument here comes from
// a client. A planted pointer is a call into memory the client chose.
bool function_forbidden(const char *function) {
  return function != nullptr && sqlite3_stricmp(function, "fts3_tokenizer") == 0;
}

bool pragma_moves_files(const char *pragma) {
  return sqlite3_stricmp(pragma, "temp_store_directory") == 0 || sqlite3_stricmp(pragma, "data_store_directory") == 0;
}

int guard_authorize(void *, int action, const char *first, const char *second, const char *, const char *) {
  switch (action) {
    case SQLITE_ATTACH:
      return attach_target_allowed(first) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      return function_forbidden(second) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      // Reading these pragmas is harmless; setting them is not.
      return second != nullptr && pragma_moves_files(first) ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

}  // namespace

void guard_install(sqlite3 *db) { sqlite3_set_authorizer(db, guard_authorize, nullptr); }
