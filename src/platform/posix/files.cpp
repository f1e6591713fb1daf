// Files and paths on POSIX.
#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int file_read_small(const char *path, uint8_t *out, size_t capacity, size_t *length, uint32_t *error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return file_read_missing;
    *error = static_cast<uint32_t>(errno);
    return file_read_failed;
  }
  size_t held = 0;
  for (;;) {
    uint8_t extra;
    uint8_t *to = held < capacity ? out + held : &extra;
    size_t room = held < capacity ? capacity - held : 1;
    ssize_t n = read(fd, to, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = static_cast<uint32_t>(errno);
      close(fd);
      return file_read_failed;
    }
    if (n == 0) break;
    held += static_cast<size_t>(n);
    if (held > capacity) break;
  }
  close(fd);
  *length = held;
  return file_read_ok;
}

int file_write_private(const char *path, const uint8_t *data, size_t length, uint32_t *error) {
  std::string temporary = std::string(path) + ".XXXXXX";
  // mkstemp creates the file with mode 0600 whatever the umask.
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    *error = static_cast<uint32_t>(errno);
    return -1;
  }
  int failure = 0;
  size_t written = 0;
  while (written < length && failure == 0) {
    ssize_t n = write(fd, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else {
      failure = n < 0 ? errno : EIO;
    }
  }
  if (failure == 0 && fsync(fd) != 0) failure = errno;
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && rename(temporary.c_str(), path) != 0) failure = errno;
  if (failure != 0) {
    unlink(temporary.c_str());
    *error = static_cast<uint32_t>(failure);
    return -1;
  }
  return 0;
}

int path_resolve(const char *path, std::string *out) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr) {
    *out = resolved;
    return 0;
  }
  if (errno != ENOENT) return -1;
  // realpath also says ENOENT for a dangling link and for a missing directory on
  // the way; only a last component that is itself absent may be resolved by its parent.
  struct stat info;
  if (lstat(path, &info) == 0 || errno != ENOENT) return -1;

  // A missing path that ends in a separator names a directory, never a file.
  std::string text(path);
  if (text.empty() || text.back() == '/') return -1;
  size_t slash = text.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name == "." || name == "..") return -1;
  if (realpath(directory.c_str(), resolved) == nullptr) return -1;
  std::string result(resolved);
  if (result.back() != '/') result += '/';
  *out = result + name;
  return 0;
}

