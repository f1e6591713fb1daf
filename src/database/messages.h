// The texts the database commands send to clients or write to the log, each
// defined once.
#pragma once

namespace database_message {

// Error replies of the execute command.
inline constexpr const char *not_authenticated = "Clientul nu este autentificat.";
inline constexpr const char *malformed_request = "malformed request";
inline constexpr const char *integer_out_of_range = "integer parameter out of range";
inline constexpr const char *result_too_large = "result too large";
inline constexpr const char *out_of_memory = "out of memory";

// Log messages of the open command.
inline constexpr const char *data_dir_not_set = "Directorul unde ar trebui sa fie stocata baza de date nu este setat.";
inline constexpr const char *admin_file_missing =
    "%s is missing and the %s setting is not set: set %s to create it; every open is refused until then";
inline constexpr const char *admin_file_invalid = "%s does not hold a 16-byte digest; every open is refused";
inline constexpr const char *admin_file_created = "created %s from the %s setting";

}  // namespace database_message
