// Records the platform log of a test and fails it on unexpected error lines.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/standin/standin.h"

namespace kestrel_test {

// While alive, receives every line the modules log. On destruction the test
// fails for each error line (priority 6 or above) that was not declared with
// expectError, so a failure path that logs by surprise never goes unseen.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // Declares an error line the test provokes: `text` exactly, from `tag`.
  void expectError(const std::string& tag, const std::string& text);
  // Tolerates every error line from now on (for tests that flood failures).
  void allowAllErrors();

  std::vector<standin::LogLine> lines() const;
  // Lines from `tag`, texts only, optionally at one priority only.
  std::vector<std::string> texts(const std::string& tag, int priority = -1) const;
  bool contains(int priority, const std::string& tag, const std::string& text) const;
  size_t count(int priority, const std::string& tag, const std::string& text) const;
  void clear();

  // Waits until `pred` holds over the lines recorded so far, or `timeout`.
  bool waitFor(const std::function<bool(const std::vector<standin::LogLine>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool waitForLine(int priority, const std::string& tag, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Expected {
    std::string tag;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::vector<standin::LogLine> lines_;
  std::vector<Expected> expected_;
  bool allow_all_errors_ = false;
};

}  // namespace kestrel_test
