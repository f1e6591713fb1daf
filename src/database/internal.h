// What the database command files share among themselves and nothing else uses.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "protocol/buffer.h"

// The credential check against the administrator's file in `directory` (ending
// with the separator); the challenge is the connection's. 0 admits, -1 refuses.
int credentials_check(const char *directory, const uint8_t *challenge, counted_string user, counted_string password);

// Installs on a connection the authorizer that keeps SQL from reaching files
// outside the data directory (ATTACH, VACUUM INTO, the directory pragmas).
void guard_install(sqlite3 *db);
