// Files and paths: the few file-system operations the database commands need
// beyond what the engine does itself, and the platform's directory separator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

enum file_read_result : int {
  file_read_ok = 0,
  file_read_missing = 1,  // no file of that name
  file_read_failed = -1,  // it exists but could not be read; *error holds the system's code
};

// Reads a whole small file into `out`. A file larger than `capacity` is read as
// its first `capacity` bytes and `*length` becomes capacity + 1, so the caller
// can tell that it is too long.
int file_read_small(const char *path, uint8_t *out, size_t capacity, size_t *length, uint32_t *error);

// Creates or replaces `path` with exactly these bytes, readable and writable by
// the owner alone. The bytes go to a temporary file in the same directory that
// is then renamed, so `path` never holds a partial file. 0, or -1 with the
// system's code in *error (no temporary file is left behind).
int file_write_private(const char *path, const uint8_t *data, size_t length, uint32_t *error);

// The absolute path with every symbolic link followed, in *out. A path that does
// not exist yet resolves through its directory, with its last component kept as
// it stands. -1 when the path or its directory cannot be resolved, and for a
// symbolic link whose target is missing (opening it would create the target).
int path_resolve(const char *path, std::string *out);

// 1 when `name`, the stem of a file name, names a DOS device on Windows: CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0 to LPT9 (also with the
// superscript digits 1, 2 and 3), in any case, taken up to the first dot and
// without trailing spaces. Windows opens the device for such a name whatever
// extension follows, so "NUL.db" is not a file there. Portable, so that every
// platform's tests can run it; only the Windows build acts on it.
int windows_device_name(const uint8_t *name, int32_t length);

// 1 when this platform would open a device instead of a file for the stem `name`.
inline int path_name_is_device(const uint8_t *name, int32_t length) {
#ifdef _WIN32
  return windows_device_name(name, length);
#else
  (void)name;
  (void)length;
  return 0;
#endif
}
