// Settings read from the registry, as the Windows server sees them. These tests
// write HKEY_LOCAL_MACHINE\Software\Dastrel\Velmora Server: they are meant for
// the project's Wine prefix, not for a machine whose server is configured.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platform/settings.h"

namespace {

// Each test writes values under a freshly created settings key in HKEY_LOCAL_MACHINE and reads
// them back with settings_read or settings_port. The key is deleted in both SetUp and TearDown.
// set stores raw bytes with an explicit registry type, so a test can store embedded zero bytes or
// a terminator. set_text and set_number are shorthands for strings and DWORD numbers.
class RegistrySettings : public testing::Test {
 protected:
  void SetUp() override {
    // Deleting first removes anything left by an earlier run that was aborted.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, settings_registry_key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, settings_registry_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // key may already be null, since MissingKeyMeansNothingIsSet closes it and clears it.
    if (key != nullptr) RegCloseKey(key);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, settings_registry_key);
  }

  void set(const char *name, DWORD type, const void *data, size_t size) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE *>(data), static_cast<DWORD>(size)),
              ERROR_SUCCESS);
  }
  // The size includes the terminating zero byte.
  void set_text(const char *name, const std::string &text, DWORD type = REG_SZ) {
    set(name, type, text.c_str(), text.size() + 1);
  }
  void set_number(const char *name, DWORD number) { set(name, REG_DWORD, &number, sizeof number); }

  HKEY key = nullptr;
};

TEST_F(RegistrySettings, ValuesOfEachTypeReadAsText) {
  struct {
    DWORD type;
    std::string stored;  // bytes as stored, terminator included where the type has one
    std::optional<std::string> read;
  } cases[] = {
      {REG_SZ, std::string("C:\\Data\0", 8), "C:\\Data"},
      {REG_EXPAND_SZ, std::string("%TEMP%\\db\0", 10), "%TEMP%\\db"},  // never expanded
      {REG_SZ, std::string("\0", 1), std::nullopt},                   // empty is not set
      {REG_BINARY, std::string("abc\0def", 7), "abc"},                // text up to the first zero byte
      {REG_MULTI_SZ, std::string("one\0two\0\0", 9), "one"},
      {REG_SZ, std::string(1022, 'd') + '\0', std::string(1022, 'd')},  // 1023 bytes: the limit
      {REG_SZ, std::string(1023, 'd') + '\0', std::nullopt},             // one byte over
      {REG_SZ, std::string(5000, 'd') + '\0', std::nullopt},
  };
  // Every case overwrites the same value name, so each read sees only that case's bytes.
  for (const auto &c : cases) {
    set(setting_data_dir, c.type, c.stored.data(), c.stored.size());
    EXPECT_EQ(settings_read(setting_data_dir), c.read) << "type " << c.type << ", " << c.stored.size() << " bytes";
  }
}

TEST_F(RegistrySettings, NamesMatchWhateverTheirCase) {
  // The value is written under a name that differs from setting_data_dir only in case, and must
  // still be found.
  set_text("dataDIR", "D:\\x");
  EXPECT_EQ(settings_read(setting_data_dir), "D:\\x");
  EXPECT_EQ(settings_read(setting_log_level), std::nullopt);
}

TEST_F(RegistrySettings, ChangeAppliesToTheNextRead) {
  set_text(setting_data_dir, "C:\\one");
  EXPECT_EQ(settings_read(setting_data_dir), "C:\\one");
  set_text(setting_data_dir, "C:\\two");
  EXPECT_EQ(settings_read(setting_data_dir), "C:\\two");
}

TEST_F(RegistrySettings, MissingKeyMeansNothingIsSet) {
  set_text(setting_data_dir, "C:\\Data");
  // The handle is closed before the tree is deleted, and cleared so TearDown does not close it
  // again.
  RegCloseKey(key);
  key = nullptr;
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, settings_registry_key), ERROR_SUCCESS);
  EXPECT_EQ(settings_read(setting_data_dir), std::nullopt);
  EXPECT_EQ(settings_port(), default_port);
}

TEST_F(RegistrySettings, PortAsNumberOrText) {
  EXPECT_EQ(settings_port(), default_port);
  // A DWORD is read back as decimal text. 70000 is above 65535 and text with a trailing letter is
  // not a number, so both give -1.
  set_number(setting_port, 4100);
  EXPECT_EQ(settings_read(setting_port), "4100");
  EXPECT_EQ(settings_port(), 4100);
  set_number(setting_port, 70000);
  EXPECT_EQ(settings_port(), -1);
  set_text(setting_port, "4200");
  EXPECT_EQ(settings_port(), 4200);
  set_text(setting_port, "42x");
  EXPECT_EQ(settings_port(), -1);
}

}  // namespace
