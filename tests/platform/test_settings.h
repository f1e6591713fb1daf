// Settings for tests, written where the platform's server reads them: a settings
// file named by VELMORA_CONFIG on POSIX, the registry key on Windows.
#pragma once

#include <filesystem>
#include <string>

// Makes the settings of this test process live under `root` (where the
// platform keeps them in a file); call before the first write.
void test_settings_use(const std::filesystem::path &root);

// Replaces every setting with the `Name = value` lines of `text`.
void test_settings_write(const std::string &text);
