// The levelled, printf-style log: four level functions in front of one sink,
// and the report of a failed system call with the system's text for its error.
#pragma once

#include <cstdarg>
#include <cstdint>

enum log_level : int {
  log_level_error = 0,
  log_level_system = 1,
  log_level_notice = 2,
  log_level_debug = 3,
};

// Reads the LogLevel setting (none, error, system, notice, debug; default notice).
// Called when the server starts; messages above the level are not written.
void log_configure();

// The sink: one line on standard error (or the log file) with a UTC time stamp and the level's name.
// Sends every later line to the file at `path`, appended to, instead of standard
// error: for a host without a console. Called before the server runs, from one
// thread. 0, or -1 when the file cannot be opened (the lines go where they went).
int log_open_file(const char *path);

void log_write(int level, const char *format, va_list arguments);

void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_system(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Logs "context: message" at the system level; the text is never read as a format.
void log_system_error(const char *context, const char *message);

// The system's text for an error code, without a trailing line break. The text
// lies in a static area that the next call overwrites; empty when there is none.
const char *format_system_error(uint32_t code);
