// For tests that run the server as a child process and read its log: the file
// reads and the bounded waits that every such fixture needs.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// The whole text of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline size_t count_of(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// Waits at most `limit` until the file holds `text` at least `count` times.
inline bool wait_for_text(const std::filesystem::path &path, const std::string &text, size_t count,
                          std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_of(read_file(path), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits at most `limit` for the child `pid` to end. When it has (or had already:
// `pid` is -1), true; its status goes to `status` and `pid` becomes -1.
inline bool wait_for_exit(pid_t &pid, int &status, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid > 0) {
    int reaped = 0;
    if (waitpid(pid, &reaped, WNOHANG) == pid) {
      status = reaped;
      pid = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
