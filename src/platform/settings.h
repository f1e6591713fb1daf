// Server settings, read by name as text. POSIX: a settings file of `Name = value`
// lines; Windows: registry values. Every lookup reads the source again, so a
// change applies to the next lookup without a restart.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The setting names, matched case-insensitively.
inline constexpr const char *setting_data_dir = "DataDir";
inline constexpr const char *setting_admin_password = "AdminPassword";
inline constexpr const char *setting_port = "Port";
inline constexpr const char *setting_log_level = "LogLevel";

inline constexpr int default_port = 4000;

// Longest value taken; a longer one counts as not set rather than being cut.
inline constexpr size_t setting_max_length = 1023;

// The Windows registry key, under HKEY_LOCAL_MACHINE, holding the settings as values.
inline constexpr const char *settings_registry_key = "Software\\Dastrel\\Velmora Server";

// The environment variable naming the POSIX settings file, and its default path.
inline constexpr const char *settings_file_variable = "VELMORA_CONFIG";
inline constexpr const char *settings_file_default = "/etc/velmora/velmora.conf";

// The value of the named setting, or nothing when it is not set (no source,
// unreadable source, no such name, or a value longer than setting_max_length).
std::optional<std::string> settings_read(const char *name);

// The Port setting as a number: default_port when not set, -1 when set but not a port.
int settings_port();
