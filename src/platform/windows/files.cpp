// Files and paths on Windows.
#include "platform/files.h"

#include <windows.h>
#include <sddl.h>

#include <cstring>

namespace {

// Closes a handle without losing the error code of the call that failed before.
void close_keeping_error(HANDLE handle) {
  DWORD saved = GetLastError();
  CloseHandle(handle);
  SetLastError(saved);
}

// The path that an open handle leads to, without the "\\?\" prefix the system puts in front.
int final_path(HANDLE handle, std::string *out) {
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  // A result not smaller than the area is the size it needs, terminator included.
  std::string text(MAX_PATH, '\0');
  DWORD n = GetFinalPathNameByHandleA(handle, text.data(), static_cast<DWORD>(text.size()), flags);
  if (n >= text.size()) {
    text.assign(n + 1, '\0');
    n = GetFinalPathNameByHandleA(handle, text.data(), static_cast<DWORD>(text.size()), flags);
  }
  if (n == 0 || n >= text.size()) return -1;
  text.resize(n);
  if (text.compare(0, 8, "\\\\?\\UNC\\") == 0) {
    text = "\\\\" + text.substr(8);
  } else if (text.compare(0, 4, "\\\\?\\") == 0) {
    text = text.substr(4);
  }
  *out = text;
  return 0;
}

// Opens a file or a directory only to ask where it is; no access to its content.
HANDLE open_for_query(const char *path) {
  return CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// A protected access list that lets the account this process runs as alone in,
// with full control; nothing is inherited from the folder.
int private_descriptor(PSECURITY_DESCRIPTOR *descriptor) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return -1;
  union {
    TOKEN_USER user;
    BYTE room[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } owner;
  DWORD size = 0;
  BOOL found = GetTokenInformation(token, TokenUser, &owner, sizeof owner, &size);
  CloseHandle(token);
  if (!found) return -1;
  char *sid = nullptr;
  if (!ConvertSidToStringSidA(owner.user.User.Sid, &sid)) return -1;
  std::string sddl = std::string("D:P(A;;FA;;;") + sid + ")";
  LocalFree(sid);
  return ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, descriptor, nullptr) ? 0
                                                                                                                  : -1;
}

}  // namespace

int file_read_small(const char *path, uint8_t *out, size_t capacity, size_t *length, uint32_t *error) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return file_read_missing;
    *error = code;
    return file_read_failed;
  }
  size_t held = 0;
  for (;;) {
    uint8_t extra;
    uint8_t *to = held < capacity ? out + held : &extra;
    DWORD room = held < capacity ? static_cast<DWORD>(capacity - held > MAXDWORD ? MAXDWORD : capacity - held) : 1;
    DWORD n = 0;
    if (!ReadFile(file, to, room, &n, nullptr)) {
      *error = GetLastError();
      CloseHandle(file);
      return file_read_failed;
    }
    if (n == 0) break;
    held += n;
    if (held > capacity) break;
  }
  CloseHandle(file);
  *length = held;
  return file_read_ok;
}

int file_write_private(const char *path, const uint8_t *data, size_t length, uint32_t *error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (private_descriptor(&descriptor) != 0) {
    *error = GetLastError();
    return -1;
  }
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  // A name of this process's own; CREATE_NEW never opens someone else's file.
  std::string temporary = std::string(path) + "." + std::to_string(GetCurrentProcessId()) + "." +
                          std::to_string(GetTickCount64()) + ".tmp";
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  DWORD failure = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  LocalFree(descriptor);
  if (failure != 0) {
    *error = failure;
    return -1;
  }
  size_t written = 0;
  while (written < length && failure == 0) {
    DWORD chunk = length - written > MAXDWORD ? MAXDWORD : static_cast<DWORD>(length - written);
    DWORD n = 0;
    if (!WriteFile(file, data + written, chunk, &n, nullptr)) failure = GetLastError();
    else if (n == 0) failure = ERROR_WRITE_FAULT;
    else written += n;
  }
  if (failure == 0 && !FlushFileBuffers(file)) failure = GetLastError();
  if (!CloseHandle(file) && failure == 0) failure = GetLastError();
  if (failure == 0 && !MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = GetLastError();
  }
  if (failure != 0) {
    DeleteFileA(temporary.c_str());
    *error = failure;
    return -1;
  }
  return 0;
}

int path_resolve(const char *path, std::string *out) {
  HANDLE handle = open_for_query(path);
  if (handle != INVALID_HANDLE_VALUE) {
    int result = final_path(handle, out);
    close_keeping_error(handle);
    return result;
  }
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return -1;
  // Something that exists but cannot be opened (a link whose target is missing:
  // opening it would create the target) is not resolved.
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return -1;

  // Only a missing last component is resolved, through its directory.
  std::string text(path);
  if (text.empty() || is_separator(text.back())) return -1;
  size_t cut = text.find_last_of("\\/");
  std::string directory = cut == std::string::npos ? "." : text.substr(0, cut + 1);
  std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  // "C:name" is relative to the drive's current directory: not a plain name.
  if (name.find(':') != std::string::npos || name == "." || name == "..") return -1;
  handle = open_for_query(directory.c_str());
  if (handle == INVALID_HANDLE_VALUE) return -1;
  std::string resolved;
  int result = final_path(handle, &resolved);
  CloseHandle(handle);
  if (result != 0) return -1;
  if (!is_separator(resolved.back())) resolved += '\\';
  *out = resolved + name;
  return 0;
}
