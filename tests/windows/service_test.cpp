// The server as the Windows service "Velmora Server", driven through the service
// control manager: registered, started, queried, serving, stopped. Like the
// registry tests, meant for the project's Wine prefix. Wine keeps a service
// process only while some ordinary program runs, which this test is.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/settings.h"
#include "protocol/wire.h"
#include "test_sockets.h"

namespace {

using namespace std::chrono_literals;

// Name under which the service is registered, removed and looked up; CreateServiceA uses it both
// as the service name and as the display name.
const char service_name[] = "Velmora Server";
// Shared bound for every polling loop here: connecting and waiting for a service state each give
// up after 15 seconds and report what they last saw.
constexpr auto wait_limit = 15s;

// The server binary as Windows names it: a Unix path is reached through Wine's Z: drive.
std::string server_path() {
  // Example: "/build/bin/server.exe" becomes "Z:/build/bin/server.exe" and then, with slashes
  // turned, "Z:\build\bin\server.exe"; a path that does not start with '/' only has its slashes
  // turned.
  std::string path = VELMORA_SERVER_PATH;
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char &c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Appends the 4-byte length written by wire::put_int32 and then the string's bytes, with no
// terminator; "admin" adds 4 + 5 = 9 bytes.
void append_counted(std::vector<uint8_t> &payload, const std::string &text) {
  uint8_t length[4];
  wire::put_int32(length, static_cast<int32_t>(text.size()));
  payload.insert(payload.end(), length, length + 4);
  payload.insert(payload.end(), text.begin(), text.end());
}

// One client connection with blocking calls bounded by a receive time-out.
struct connection {
  // Closed by the destructor, and set back to INVALID_SOCKET after each failed attempt so the same
  // socket is never closed twice.
  SOCKET s = INVALID_SOCKET;
  ~connection() {
    if (s != INVALID_SOCKET) closesocket(s);
  }

  // The service reports RUNNING just before it listens: a refused attempt is retried.
  bool connect_to(int port) {
    // Each attempt uses a fresh socket, since one whose connect failed has been closed; attempts
    // repeat every 50 ms until the deadline.
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<u_short>(port));
      if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        // The five-second receive time-out makes recv fail instead of blocking, so a silent server
        // yields false from receive_exactly rather than a hung test.
        DWORD timeout_ms = 5000;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout_ms), sizeof timeout_ms);
        return true;
      }
      closesocket(s);
      s = INVALID_SOCKET;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Succeeds only when a single send call takes the whole buffer; a partial send counts as
  // failure.
  bool send_all(const std::vector<uint8_t> &bytes) {
    return send(s, reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()), 0) ==
           static_cast<int>(bytes.size());
  }
  // Loops because recv may return fewer bytes than asked; 0 from a closed peer, or an error such
  // as the time-out, ends with false and leaves the buffer partly filled.
  bool receive_exactly(uint8_t *to, int count) {
    for (int got = 0; got < count;) {
      int n = recv(s, reinterpret_cast<char *>(to) + got, count - got, 0);
      if (n <= 0) return false;
      got += n;
    }
    return true;
  }
  // Sends one request frame and reads the reply frame's payload.
  bool round_trip(const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply) {
    // Frame layout is a 4-byte length and then the payload; a 3-byte payload makes a 7-byte frame
    // whose header holds 3.
    std::vector<uint8_t> frame(4);
    wire::put_int32(frame.data(), static_cast<int32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    uint8_t header[4];
    if (!send_all(frame) || !receive_exactly(header, 4)) return false;
    // The reply's own header gives its payload length, so the vector is sized first and exactly
    // that many bytes are read; a header of 1 reads a single status byte.
    reply.resize(static_cast<size_t>(wire::get_int32(header)));
    return receive_exactly(reply.data(), static_cast<int>(reply.size()));
  }
};

// Each test gets a fresh registration of the service, its own data folder and a free port written
// to the settings registry key; TearDown stops and removes all of it.
class WindowsService : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    // Full access to the service control manager is needed to create, control and delete the
    // service.
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    // Clears a registration left by an earlier run, since CreateServiceA below would fail on a
    // name that already exists.
    remove_service();

    // The folder is named after this process id, so runs side by side do not share database files.
    data_dir = std::filesystem::temp_directory_path() / ("velmora-service-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(data_dir);
    port = test_free_port();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, settings_registry_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    std::string dir = data_dir.string();
    DWORD port_value = static_cast<DWORD>(port);
    // REG_SZ sizes include the terminating NUL: dir.size() + 1, 7 for "secret", 6 for "debug".
    RegSetValueExA(key, setting_data_dir, 0, REG_SZ, reinterpret_cast<const BYTE *>(dir.c_str()),
                   static_cast<DWORD>(dir.size() + 1));
    RegSetValueExA(key, setting_port, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&port_value), sizeof port_value);
    RegSetValueExA(key, setting_admin_password, 0, REG_SZ, reinterpret_cast<const BYTE *>("secret"), 7);
    RegSetValueExA(key, setting_log_level, 0, REG_SZ, reinterpret_cast<const BYTE *>("debug"), 6);
    RegCloseKey(key);

    // Quoting keeps a path with spaces as one program path in the service's command line.
    std::string command = "\"" + server_path() + "\"";
    // With demand start, the service runs only when a test calls StartServiceA; it runs as its own
    // process, which the start test checks through dwServiceType.
    service = CreateServiceA(manager, service_name, service_name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
  }

  void TearDown() override {
    // Stops a service the test left running and waits, at most wait_limit, for STOPPED before the
    // handle is closed and the registration deleted.
    if (service != nullptr) {
      SERVICE_STATUS status;
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      wait_for_state(SERVICE_STOPPED);
      CloseServiceHandle(service);
    }
    remove_service();
    if (manager != nullptr) CloseServiceHandle(manager);
    // The error_code overload of remove_all keeps a missing or busy folder from throwing during
    // teardown.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, settings_registry_key);
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
    WSACleanup();
  }

  // Stops and deletes any registration under service_name; the results of both calls are ignored,
  // as the service may already be stopped.
  void remove_service() {
    SC_HANDLE old = OpenServiceA(manager, service_name, SERVICE_ALL_ACCESS);
    if (old == nullptr) return;
    SERVICE_STATUS status;
    ControlService(old, SERVICE_CONTROL_STOP, &status);
    DeleteService(old);
    CloseServiceHandle(old);
  }

  SERVICE_STATUS_PROCESS query() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // If the query fails, the zero-filled status comes back, and its state 0 matches no state a
    // caller waits for, so wait_for_state keeps polling.
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status, &needed);
    return status;
  }

  // Polls until the service reports `state`; the last status either way.
  SERVICE_STATUS_PROCESS wait_for_state(DWORD state) {
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    SERVICE_STATUS_PROCESS status = query();
    // Polls every 50 ms; past the deadline the last status is returned unchanged, so callers check
    // dwCurrentState themselves.
    while (status.dwCurrentState != state && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      status = query();
    }
    return status;
  }

  // The exit code of the service's process once it has ended, or STILL_ACTIVE.
  static DWORD process_exit_code(HANDLE process) {
    // Waits up to 10 seconds for the process to end; a process still alive after that is reported
    // as STILL_ACTIVE.
    if (WaitForSingleObject(process, 10000) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process, &code);
    return code;
  }

  // The service's log file, in the folder for every user's program data.
  static std::string log_text() {
    char folder[MAX_PATH];
    // Returns an empty string when the folder cannot be found, so later searches simply find
    // nothing.
    if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) return "";
    std::ifstream file(std::string(folder) + "\\Dastrel\\Velmora Server\\velmora-server.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  // Measured when the fixture is built, before the test starts the service, so log searches can
  // skip text written by earlier runs.
  size_t log_size_before = log_text().size();
  std::filesystem::path data_dir;
  int port = 0;
};

TEST_F(WindowsService, StartServeStop) {
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS running = wait_for_state(SERVICE_RUNNING);
  ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // Only stop is accepted: no pause, shutdown or other controls.
  EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  EXPECT_EQ(running.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  // SYNCHRONIZE lets process_exit_code wait on the handle; PROCESS_QUERY_INFORMATION lets it read
  // the exit code.
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, running.dwProcessId);
  ASSERT_NE(process, nullptr);

  // Greeting, an open with the challenge's answer, and one statement.
  connection c;
  ASSERT_TRUE(c.connect_to(port));
  // The reply to the greeting is a 4-byte length followed by the challenge bytes, read as one
  // block.
  uint8_t challenge[wire::challenge_size + 4];
  ASSERT_TRUE(c.send_all({wire::greeting}));
  ASSERT_TRUE(c.receive_exactly(challenge, sizeof challenge));
  EXPECT_EQ(wire::get_int32(challenge), wire::challenge_size);
  uint8_t digest[md5_digest_size], answer[md5_digest_size];
  // The answer is HMAC-MD5 over the challenge, keyed with the MD5 of the admin password written in
  // SetUp.
  ASSERT_EQ(crypto_md5(reinterpret_cast<const uint8_t *>("secret"), 6, digest), 0);
  ASSERT_EQ(crypto_hmac_md5(digest, sizeof digest, challenge + 4, wire::challenge_size, answer), 0);

  std::vector<uint8_t> open = {wire::command_create}, reply;
  append_counted(open, "service");
  append_counted(open, "admin");
  append_counted(open, std::string(reinterpret_cast<char *>(answer), sizeof answer));
  ASSERT_TRUE(c.round_trip(open, reply));
  EXPECT_EQ(reply, std::vector<uint8_t>{wire::status_open});
  EXPECT_TRUE(std::filesystem::exists(data_dir / "service.db"));

  std::vector<uint8_t> execute = {wire::command_execute};
  append_counted(execute, "SELECT 40 + 2");
  execute.push_back(0);
  execute.push_back(0);  // no parameters
  ASSERT_TRUE(c.round_trip(execute, reply));
  // The reply must hold the result header plus one 4-byte length before the single value, whose
  // text runs to the end: "42" for 40 + 2.
  ASSERT_GE(reply.size(), static_cast<size_t>(wire::result_header_size + 4));
  EXPECT_EQ(reply[0], wire::reply_result);
  EXPECT_EQ(wire::get_int32(reply.data() + wire::result_rows_offset), 1);
  EXPECT_EQ(wire::get_int32(reply.data() + wire::result_columns_offset), 1);
  EXPECT_EQ(std::string(reply.begin() + wire::result_header_size + 4, reply.end()), "42");

  // Stopped with the client still connected: the server lets it go.
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  // The server may have ended already when the manager answers; until then it is STOP_PENDING.
  if (status.dwCurrentState == SERVICE_STOP_PENDING) {
    EXPECT_EQ(status.dwCheckPoint, 4u);
  } else {
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  }
  SERVICE_STATUS_PROCESS stopped = wait_for_state(SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(stopped.dwCheckPoint, 3u);
  uint8_t byte;
  // Once stopped, the server has closed the connection, so reading one more byte fails.
  EXPECT_FALSE(c.receive_exactly(&byte, 1));
  // The process ends with the service; it does not go on serving.
  EXPECT_EQ(process_exit_code(process), 0u);
  CloseHandle(process);

  // The log went to its file, from the start notice to the stop notice.
  std::string log = log_text();
  // Each search starts at log_size_before, so notices from earlier runs in the same file are not
  // counted.
  size_t started = log.find("notice: Velmora Server succesfully started", log_size_before);
  size_t connected = log.find("debug: New client connected from 127.0.0.1", log_size_before);
  size_t stopped_notice = log.find("notice: Velmora Server stopped", log_size_before);
  EXPECT_NE(started, std::string::npos) << log.substr(log_size_before);
  EXPECT_NE(connected, std::string::npos) << log.substr(log_size_before);
  EXPECT_NE(stopped_notice, std::string::npos) << log.substr(log_size_before);
  EXPECT_LT(started, stopped_notice);
}

// Another listener takes the port first, so the service cannot listen and ends as STOPPED with a
// service-specific exit code of 1 instead of NO_ERROR.
TEST_F(WindowsService, PortInUseIsAFailedStop) {
  SOCKET holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<u_short>(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 5), 0);

  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS status = wait_for_state(SERVICE_STOPPED);
  // The holder closes only after the wait, so the port stays taken for the whole start attempt.
  closesocket(holder);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
}

}  // namespace
