// The process log and the verbose log.
//
// Every line is "waypost " + local time of day with microseconds + " " +
// source file:line + ": " + message + "\n", written with a single write() under
// one lock, so lines of different threads never mix. A message that already ends
// in a line feed gets no second one.
//
// LOGF(fmt, args...)    always written (fmt library syntax: "zone '{}': {}").
// FATALF(fmt, args...)  written, then the process exits with status 1.
// VLOGF(fmt, args...)   written only when verbose logging is on (-log); when it is
//                       off the arguments are not even formatted.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace applog {

// Turns verbose logging on (never off again).
void SetVerbose();
inline std::atomic<bool> g_verbose{false};
inline bool Verbose() { return g_verbose.load(std::memory_order_relaxed); }

// Writes one line to the process log. `file` may be a full path; only its base name is shown.
void Write(std::string_view file, int line, std::string_view message);
[[noreturn]] void Fatal(std::string_view file, int line, std::string_view message);

// Points the process log at another file descriptor (the log file); -1 means standard error.
// Returns the previous descriptor. Thread-safe against concurrent writers.
int SetDestination(int fd);

// For tests: capture every line written from now on into a string (nullptr stops).
void CaptureForTest(std::string* sink);

}  // namespace applog

#define LOGF(...) ::applog::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define FATALF(...) ::applog::Fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define VLOGF(...)                    \
  do {                                \
    if (::applog::Verbose()) {        \
      LOGF(__VA_ARGS__);              \
    }                                 \
  } while (0)
