// The log sink and its level functions. Every message is passed to the sink as
// a format with its arguments; texts from outside always go in as arguments.
#include "diag/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/error_text.h"
#include "platform/settings.h"

namespace {

const char *const level_names[] = {"error", "system", "notice", "debug"};

// Messages with a level above this are dropped; -1 drops everything.
std::atomic<int> level_limit{log_level_notice};

char system_error_area[256];

// Where lines go; null means standard error.
std::atomic<FILE *> log_file{nullptr};

}  // namespace

void log_configure() {
  std::optional<std::string> text = settings_read(setting_log_level);
  int limit = log_level_notice;
  if (text) {
    if (*text == "none") limit = -1;
    for (int level = log_level_error; level <= log_level_debug; level++) {
      if (*text == level_names[level]) limit = level;
    }
  }
  level_limit.store(limit, std::memory_order_relaxed);
}

void log_write(int level, const char *format, va_list arguments) {
  if (level < log_level_error || level > log_level_debug) return;
  if (level > level_limit.load(std::memory_order_relaxed)) return;

  char message[1024];
  vsnprintf(message, sizeof message, format, arguments);

  // The calendar of <chrono> needs no thread-unsafe gmtime, nor each system's safe variant.
  using namespace std::chrono;
  sys_seconds now = floor<seconds>(system_clock::now());
  sys_days today = floor<days>(now);
  year_month_day date{today};
  hh_mm_ss<seconds> time{now - today};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  // One fprintf per line so that lines from two threads do not interleave.
  FILE *sink = log_file.load();
  if (sink == nullptr) sink = stderr;
  std::fprintf(sink, "%s %s: %s\n", stamp, level_names[level], message);
  std::fflush(sink);
}

int log_open_file(const char *path) {
  FILE *file = std::fopen(path, "a");
  if (file == nullptr) return -1;
  FILE *previous = log_file.exchange(file);
  if (previous != nullptr) std::fclose(previous);
  return 0;
}

#define LOG_LEVEL_FUNCTION(name, level)      \
  void name(const char *format, ...) {       \
    va_list arguments;                       \
    va_start(arguments, format);             \
    log_write(level, format, arguments);     \
    va_end(arguments);                       \
  }

LOG_LEVEL_FUNCTION(log_error, log_level_error)
LOG_LEVEL_FUNCTION(log_system, log_level_system)
LOG_LEVEL_FUNCTION(log_notice, log_level_notice)
LOG_LEVEL_FUNCTION(log_debug, log_level_debug)

void log_system_error(const char *context, const char *message) {
  char area[1024];
  std::snprintf(area, sizeof area, "%s: %s", context, message);
  log_system("%s", area);
}

const char *format_system_error(uint32_t code) {
  std::memset(system_error_area, 0, sizeof system_error_area);
  platform_error_text(code, system_error_area, sizeof system_error_area);
  return system_error_area;
}
