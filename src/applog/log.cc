#include "applog/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/text_forms.h"

namespace applog {

namespace {
std::mutex g_mu;
int g_fd = -1;  // -1: standard error
std::string* g_capture = nullptr;

std::string_view BaseName(std::string_view file) {
  const auto slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void Emit(const std::string& line) {
  std::lock_guard lock(g_mu);
  if (g_capture) g_capture->append(line);
  WriteAll(g_fd < 0 ? STDERR_FILENO : g_fd, line.data(), line.size());
}

// The text of an open(2) failure as operators know it from other tools:
// "open /var/log/x.log: no such file or directory".
std::string OpenErrorText(const std::string& path, int err) {
  return fmt::format("open {}: {}", path, base::ErrnoText(err));
}

int OpenForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// The log file state. Created by FileOpen and deleted by FileClose; never destroyed at
// process exit, so a process that ends without FileClose does not wait for the monitor.
struct LogToFile {
  std::string fn;
  int fd = -1;  // owned by the monitor thread once it runs
  std::chrono::milliseconds period;
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;  // guarded by mu
  std::thread monitor;
};
LogToFile* g_file = nullptr;  // touched only by FileOpen and FileClose (start-up, shutdown)

// Reopens the path when an outside tool moved the file away, deleted or emptied it.
void logToFileMonitor(LogToFile* f) {
  std::unique_lock lock(f->mu);
  while (!f->cv.wait_for(lock, f->period, [f] { return f->closing; })) {
    lock.unlock();
    struct stat st;
    if (::stat(f->fn.c_str(), &st) != 0 || st.st_size == 0) {
      const int fd = OpenForAppend(f->fn);
      if (fd < 0) {
        LOGF("Could not open new log file: {}", OpenErrorText(f->fn, errno));
      } else {
        SetDestination(fd);
        LOGF("Rotating log file");
        ::close(f->fd);
        f->fd = fd;
      }
    }
    lock.lock();
  }
  lock.unlock();
  if (f->fd >= 0) {
    SetDestination(-1);
    ::close(f->fd);
    f->fd = -1;
  }
}
}  // namespace

void SetVerbose() { g_verbose.store(true, std::memory_order_relaxed); }

void AppendEscaped(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [&out](uint8_t b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  };
  for (size_t i = 0; i < message.size();) {
    const auto b = static_cast<uint8_t>(message[i]);
    if (b >= 0x20 && b < 0x7F) {
      // Runs of printable ASCII, the usual whole message, go in one append.
      size_t end = i + 1;
      while (end < message.size() && static_cast<uint8_t>(message[end]) >= 0x20 &&
             static_cast<uint8_t>(message[end]) < 0x7F) {
        ++end;
      }
      out.append(message.substr(i, end - i));
      i = end;
    } else if (b == '\n' || b == '\t') {
      out += static_cast<char>(b);
      ++i;
    } else if (b < 0x80) {
      escape(b);  // other control characters, DEL included
      ++i;
    } else {
      uint32_t cp = 0;
      const size_t n = base::DecodeRune(message, i, cp);
      // C1 controls (U+0080 to U+009F) steer terminals as the C0 ones do.
      if (n == 0 || cp < 0xA0) {
        escape(b);
        ++i;
      } else {
        out.append(message.substr(i, n));
        i += n;
      }
    }
  }
}

void Write(std::string_view file, int line, std::string_view message) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  std::string out =
      fmt::format("waypost {:02d}:{:02d}:{:02d}.{:06d} {}:{}: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(tv.tv_usec), BaseName(file), line);
  AppendEscaped(out, message);
  if (message.empty() || message.back() != '\n') out += '\n';
  Emit(out);
}

void StructuredInfo(std::string_view message,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
  const std::time_t now = std::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  std::string out =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} INFO {}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  for (const auto& [key, value] : attrs) out += fmt::format(" {}={}", key, value);
  out += '\n';
  Emit(out);
}

void FileOpen(const std::string& path, std::chrono::milliseconds period) {
  if (g_file) return;
  auto* f = new LogToFile;
  f->fn = path;
  f->period = period;
  f->fd = OpenForAppend(path);
  if (f->fd < 0) FATALF("Error writing log file: {}", OpenErrorText(path, errno));
  SetDestination(f->fd);
  LOGF("Opening log file");
  // The monitor takes no signals: the process entry waits for SIGINT and SIGTERM on a
  // thread of its own, and FileOpen runs before it blocks them.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  f->monitor = std::thread(logToFileMonitor, f);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_file = f;
}

void FileClose() {
  LogToFile* f = g_file;
  if (!f) return;
  LOGF("Closing log file");
  {
    std::lock_guard lock(f->mu);
    f->closing = true;
  }
  f->cv.notify_all();
  f->monitor.join();
  delete f;
  g_file = nullptr;
}

void Fatal(std::string_view file, int line, std::string_view message) {
  Write(file, line, message);
  std::_Exit(1);
}

int SetDestination(int fd) {
  std::lock_guard lock(g_mu);
  const int old = g_fd;
  g_fd = fd;
  return old;
}

void CaptureForTest(std::string* sink) {
  std::lock_guard lock(g_mu);
  g_capture = sink;
}

std::string CapturedForTest() {
  std::lock_guard lock(g_mu);
  return g_capture ? *g_capture : std::string();
}

}  // namespace applog
