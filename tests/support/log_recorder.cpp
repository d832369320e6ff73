/*
 * Feeds the process-wide log sink into a mutex-guarded list and compares that list with the
 * declared errors when the recorder ends. Queries work on the copy that lines() returns, so
 * matching and callers' predicates run without the lock and do not hold up threads that log. The
 * waits repeat such queries until one matches or time runs out.
 */
#include "tests/support/log_recorder.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/log.h"

namespace kestrel_test {

LogRecorder::LogRecorder() {
  standin::set_log_sink([this](const standin::LogLine& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  });
}

LogRecorder::~LogRecorder() {
  // The sink's lambda holds this object's address, so it is detached before the members go away.
  standin::set_log_sink({});
  if (allow_all_errors_) return;
  for (const standin::LogLine& line : lines_) {
    if (line.priority < ANDROID_LOG_ERROR) continue;
    bool declared = false;
    // One declaration covers any number of identical lines, and a declared line that never came is
    // no failure.
    for (const Expected& e : expected_) declared |= e.tag == line.tag && e.text == line.text;
    if (!declared) ADD_FAILURE() << "unexpected error line: " << line.tag << ": " << line.text;
  }
}

void LogRecorder::expectError(const std::string& tag, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  expected_.push_back({tag, text});
}

void LogRecorder::allowAllErrors() {
  std::lock_guard<std::mutex> lock(mutex_);
  allow_all_errors_ = true;
}

std::vector<standin::LogLine> LogRecorder::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogRecorder::texts(const std::string& tag, int priority) const {
  std::vector<std::string> out;
  for (const standin::LogLine& line : lines())
    if (line.tag == tag && (priority < 0 || line.priority == priority)) out.push_back(line.text);
  return out;
}

size_t LogRecorder::count(int priority, const std::string& tag, const std::string& text) const {
  size_t n = 0;
  for (const standin::LogLine& line : lines())
    n += line.priority == priority && line.tag == tag && line.text == text;
  return n;
}

bool LogRecorder::contains(int priority, const std::string& tag, const std::string& text) const {
  return count(priority, tag, text) > 0;
}

// Declarations stay, but an undeclared error dropped here no longer fails the test at destruction.
void LogRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

bool LogRecorder::waitFor(const std::function<bool(const std::vector<standin::LogLine>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout looks once.
    if (pred(lines())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool LogRecorder::waitForLine(int priority, const std::string& tag, const std::string& text,
                              std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<standin::LogLine>&) { return contains(priority, tag, text); }, timeout);
}

}  // namespace kestrel_test
