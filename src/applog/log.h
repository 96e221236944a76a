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
// VLOGLN(values...)     the same, with the values' default text forms joined by blanks.
//
// The destination is standard error, or the log file between FileOpen and FileClose.
// While a log file is open, a monitor thread looks at its path every five seconds and
// opens the path anew when the file was moved away, deleted or emptied, so that outside
// log rotation works without a signal.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace applog {

// Turns verbose logging on (never off again).
void SetVerbose();
inline std::atomic<bool> g_verbose{false};
inline bool Verbose() { return g_verbose.load(std::memory_order_relaxed); }

// Writes one line to the process log. `file` may be a full path; only its base name is shown.
// The message is escaped (AppendEscaped): text from files reaches the log as it is.
void Write(std::string_view file, int line, std::string_view message);

// Appends `message` with every byte that is not valid UTF-8, and every control character
// but the line feed and the tab, written as \xHH: a byte such as 0xFF or an escape
// sequence read from a file cannot garble the log or the terminal that shows it.
void AppendEscaped(std::string& out, std::string_view message);
[[noreturn]] void Fatal(std::string_view file, int line, std::string_view message);

// Points the process log at another file descriptor (the log file); -1 means standard error.
// Returns the previous descriptor. Thread-safe against concurrent writers.
int SetDestination(int fd);

// For tests: capture every line written from now on into a string (nullptr stops).
void CaptureForTest(std::string* sink);
// For tests: a copy of the capture string, taken under the log's lock.
std::string CapturedForTest();

// Writes the one structured message that the process may write while it starts, before
// its own line format applies: "YYYY/MM/DD HH:MM:SS INFO " + message, then " key=value"
// per attribute.
void StructuredInfo(std::string_view message,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> attrs);

// Directs the process log to the file at `path`, opened for appending and created when
// missing (0666 less the umask); when it cannot be opened, "Error writing log file: ..."
// is fatal. Logs "Opening log file" and starts the monitor thread, which looks at the
// path every `period` (five seconds in the server). Call once, at start-up.
void FileOpen(const std::string& path, std::chrono::milliseconds period = std::chrono::seconds(5));
// Logs "Closing log file", stops the monitor thread, makes standard error the
// destination again and closes the file. Does nothing when no log file is open.
void FileClose();

// The values' default text forms joined by single blanks (VLOGLN's line).
template <typename... Args>
std::string JoinBlanks(const Args&... args) {
  std::string out;
  bool first = true;
  (
      [&] {
        if (!first) out += ' ';
        first = false;
        fmt::format_to(std::back_inserter(out), "{}", args);
      }(),
      ...);
  return out;
}

}  // namespace applog

#define LOGF(...) ::applog::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define FATALF(...) ::applog::Fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define VLOGF(...)             \
  do {                         \
    if (::applog::Verbose()) { \
      LOGF(__VA_ARGS__);       \
    }                          \
  } while (0)
#define VLOGLN(...)                                                           \
  do {                                                                        \
    if (::applog::Verbose()) {                                                \
      ::applog::Write(__FILE__, __LINE__, ::applog::JoinBlanks(__VA_ARGS__)); \
    }                                                                         \
  } while (0)
