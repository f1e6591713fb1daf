// The parts of the settings facility that do not depend on where settings live.
#include "platform/settings.h"

#include <charconv>

int settings_port() {
  std::optional<std::string> text = settings_read(setting_port);
  if (!text || text->empty()) return default_port;
  int port = 0;
  const char *end = text->data() + text->size();
  auto [last, error] = std::from_chars(text->data(), end, port);
  if (error != std::errc() || last != end || port < 1 || port > 65535) return -1;
  return port;
}
