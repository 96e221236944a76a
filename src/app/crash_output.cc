#include "app/crash_output.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "base/strings.h"

namespace app {

namespace {

std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_reporting{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Room for the handler to run when the crash is a stack overflow.
constexpr size_t kAltStackBytes = 64 * 1024;

void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteBoth(const char* s) {
  size_t n = std::strlen(s);
  WriteAll(STDERR_FILENO, s, n);
  int fd = g_crash_fd.load();
  if (fd >= 0) WriteAll(fd, s, n);
}

// Async-signal-safe enough for a dying process: write(2), backtrace into a fixed array
// (glibc's backtrace is preloaded in InstallCrashHandlers so it does not load libgcc
// here), backtrace_symbols_fd writes without malloc.
void Report(const char* what) {
  if (g_reporting.exchange(true)) return;  // a second crash while reporting
  WriteBoth("\n");
  WriteBoth(what);
  WriteBoth("\n\nstack trace:\n");
  void* frames[128];
  int n = backtrace(frames, 128);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  int fd = g_crash_fd.load();
  if (fd >= 0) {
    backtrace_symbols_fd(frames, n, fd);
    fsync(fd);
  }
}

void OnFatalSignal(int sig) {
  char msg[96];
  const char* name = strsignal(sig);
  std::strcpy(msg, "fatal error: signal ");
  std::strncat(msg, name != nullptr ? name : "unknown", sizeof(msg) - std::strlen(msg) - 1);
  Report(msg);
  // Die of the same signal, so the exit status tells what happened.
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnTerminate() {
  const char* what = "fatal error: terminate called";
  std::string text;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = std::string("panic: ") + ex.what();
      what = text.c_str();
    } catch (...) {
      what = "panic: unknown exception";
    }
  }
  Report(what);
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void InstallCrashHandlers() {
  if (g_installed.exchange(true)) return;
  void* warm[1];
  backtrace(warm, 1);
  static char* alt = new char[kAltStackBytes];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = kAltStackBytes;
  sigaltstack(&ss, nullptr);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(OnTerminate);
}

base::Error setCrashOutput(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    auto cause = base::Errorf("open {}: {}", path, base::ErrnoText(errno));
    return base::Wrapf(cause, "opening crash log: {}", cause);
  }
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  if (dup_fd < 0) {
    auto cause = base::Errorf("dup {}: {}", path, base::ErrnoText(errno));
    return base::Wrapf(cause, "setting crash output: {}", cause);
  }
  InstallCrashHandlers();
  int old = g_crash_fd.exchange(dup_fd);
  if (old >= 0) close(old);
  return {};
}

}  // namespace app
