// The service host on Windows: the "Velmora Server" service, or the foreground
// when -f is given or the process was started from a console. The server runs
// once per process: a process that the service control manager saw stop ends.
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "diag/log.h"
#include "net/server.h"
#include "service/service.h"

namespace {

const char service_name[] = "Velmora Server";

// The service-specific exit code reported when the listener could not be opened.
constexpr DWORD exit_listener_failed = 1;

// Shared by the dispatcher's thread (the control handler) and the service's
// thread; `status_lock` covers every status report.
SERVICE_STATUS service_status;
SERVICE_STATUS_HANDLE service_status_handle = nullptr;
HANDLE stop_event = nullptr;
std::mutex status_lock;

// The server's result in service mode, for the process's exit code.
std::atomic<int> service_result{0};

// Sets the fields of one status row and reports them; the caller holds status_lock.
void report_status(DWORD state, DWORD controls, DWORD win32_exit_code, DWORD specific_exit_code,
                   DWORD checkpoint) {
  service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  service_status.dwCurrentState = state;
  service_status.dwControlsAccepted = controls;
  service_status.dwWin32ExitCode = win32_exit_code;
  service_status.dwServiceSpecificExitCode = specific_exit_code;
  service_status.dwCheckPoint = checkpoint;
  service_status.dwWaitHint = 0;
  SetServiceStatus(service_status_handle, &service_status);
}

// A service has no console: its log goes to a file an administrator can find,
// %ProgramData%\Dastrel\Velmora Server\velmora-server.log, appended to.
// Where the file cannot be opened the service runs without a log.
void log_to_file() {
  char folder[MAX_PATH];
  if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) return;
  std::string path = std::string(folder) + "\\Dastrel";
  CreateDirectoryA(path.c_str(), nullptr);
  path += "\\Velmora Server";
  CreateDirectoryA(path.c_str(), nullptr);
  path += "\\velmora-server.log";
  log_open_file(path.c_str());
}

void WINAPI service_control_handler(DWORD control) {
  {
    std::lock_guard<std::mutex> hold(status_lock);
    if (control != SERVICE_CONTROL_STOP || service_status.dwCurrentState != SERVICE_RUNNING) return;
    report_status(SERVICE_STOP_PENDING, 0, NO_ERROR, 0, 4);
    SetEvent(stop_event);
  }
  stop_requested.store(1);
}

void WINAPI service_main(DWORD, LPSTR *) {
  service_status_handle = RegisterServiceCtrlHandlerA(service_name, service_control_handler);
  if (service_status_handle == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(status_lock);
    ZeroMemory(&service_status, sizeof service_status);
    report_status(SERVICE_START_PENDING, 0, NO_ERROR, 0, 0);
  }
  log_to_file();
  {
    std::lock_guard<std::mutex> hold(status_lock);
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop_event == nullptr) {
      report_status(SERVICE_STOPPED, 0, GetLastError(), 0, 1);
      service_result.store(-1);
      return;
    }
    report_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0);
  }

  int result = server_run();
  service_result.store(result);

  std::lock_guard<std::mutex> hold(status_lock);
  CloseHandle(stop_event);
  stop_event = nullptr;
  // A listener that could not be opened is a failure, never a clean stop.
  if (result == 0) {
    report_status(SERVICE_STOPPED, 0, NO_ERROR, 0, 3);
  } else {
    report_status(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, exit_listener_failed, 3);
  }
}

}  // namespace

int service_host_run(int foreground) {
  if (foreground == 0) {
    SERVICE_TABLE_ENTRYA table[] = {
        {const_cast<LPSTR>(service_name), service_main},
        {nullptr, nullptr},
    };
    // Returns once the service has reported that it stopped. Its server has
    // run; the process ends here rather than serving on unseen by the manager.
    if (StartServiceCtrlDispatcherA(table)) return service_result.load() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    DWORD error = GetLastError();
    // Any failure other than "started from a console" means something is wrong
    // with this process as a service; serving anyway would hide it.
    if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      log_system_error("StartServiceCtrlDispatcherA()", format_system_error(error));
      return EXIT_FAILURE;
    }
  }
  return server_run() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
