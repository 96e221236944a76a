#include "applog/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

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
}  // namespace

void SetVerbose() { g_verbose.store(true, std::memory_order_relaxed); }

void Write(std::string_view file, int line, std::string_view message) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  std::string out = fmt::format("waypost {:02d}:{:02d}:{:02d}.{:06d} {}:{}: ", tm.tm_hour,
                                tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec),
                                BaseName(file), line);
  out.append(message);
  if (message.empty() || message.back() != '\n') out += '\n';
  std::lock_guard lock(g_mu);
  if (g_capture) g_capture->append(out);
  WriteAll(g_fd < 0 ? STDERR_FILENO : g_fd, out.data(), out.size());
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

}  // namespace applog
