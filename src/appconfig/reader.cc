// ConfigReader and ConfigWatcher: reading the file into the process-wide record when it
// is new or changed, and re-reading it when the file changes.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <string>

#include "appconfig/config.h"
#include "applog/log.h"
#include "base/strings.h"

namespace appconfig {

namespace {

// The largest file the reader takes; a configuration file is a few hundred bytes, and
// the limit keeps a path such as /dev/zero from filling memory.
constexpr size_t kMaxConfigBytes = 1 << 20;

// A time settled after a change event, so that an editor's several writes land first.
constexpr int kSettleMillis = 200;

std::mutex g_read_mu;    // serialises ConfigReader calls (start-up and the watcher)
timespec g_last_read{};  // the moment of the last read; the zero time at first

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

base::Result<std::string> ReadAll(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, base::ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxConfigBytes) {
      ::close(fd);
      return base::Errorf("{}: larger than {} bytes", path, kMaxConfigBytes);
    }
  }
  ::close(fd);
  return data;
}

// Waits up to `millis` for the stop event; true when stop was requested.
bool WaitForStop(int stop_fd, int millis) {
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, millis) > 0;
}

}  // namespace

base::Error ConfigReader(const std::string& path) {
  std::lock_guard lock(g_read_mu);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    base::Error err = base::Errorf("stat {}: {}", path, base::ErrnoText(errno));
    LOGF("Failed to find config file: {}\n", err);
    return err;
  }
  // File times come from the kernel's coarse clock, which can lag the fine clock by a
  // tick: a change written right after a read could carry a time before a finely
  // measured read. The moment of a read is therefore taken from the same coarse clock,
  // and a file dated at that very moment counts as changed.
  if (Before(st.st_mtim, g_last_read)) return {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &g_last_read);
  LOGF("Loading config: {}\n", path);
  auto data = ReadAll(path);
  base::Result<AppConfig> cfg = data.ok() ? ParseConfig(*data, path) : data.error();
  if (!cfg.ok()) {
    LOGF("Failed to parse config data: {}\n", cfg.error());
    return cfg.error();
  }
  SetConfig(std::move(cfg.value()));
  return {};
}

void ResetConfigReaderForTest() {
  std::lock_guard lock(g_read_mu);
  g_last_read = {};
}

// Reads change events until stop_fd becomes readable.
static void WatchEvents(int in, int wd, int stop_fd, const std::string& path) {
  alignas(inotify_event) char buf[4096];
  bool stopping = false;
  while (!stopping) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {in, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOGF("config watcher: poll: {}", base::ErrnoText(errno));
      stopping = WaitForStop(stop_fd, 1000);
      continue;
    }
    if (fds[0].revents) break;
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      LOGF("config watcher: read: {}", base::ErrnoText(errno));
      stopping = WaitForStop(stop_fd, 1000);
      continue;
    }
    for (ssize_t off = 0; off < n && !stopping;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      off += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        LOGF("config watcher: inotify event queue overflow");
        continue;
      }
      // Only the watched file's own events; once it is removed its watch ends and no
      // more events come.
      if (ev.wd != wd) continue;
      if (!(ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF))) continue;
      if (WaitForStop(stop_fd, kSettleMillis)) {
        stopping = true;
        break;
      }
      if (base::Error err = ConfigReader(path)) LOGF("error reading config file: {}", err);
    }
  }
}

base::Error ConfigWatcher(std::stop_token stop, const std::string& path,
                          const std::function<void()>& on_watching) {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return base::Errorf("inotify_init1: {}", base::ErrnoText(errno));
  // Write, close after writing, rename and attribute changes count; a removal is asked
  // for too, to be recognised and passed over.
  const int wd = ::inotify_add_watch(
      in, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
  if (wd < 0) {
    const int err = errno;
    ::close(in);
    return base::Errorf("watching {}: {}", path, base::ErrnoText(err));
  }
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    const int err = errno;
    ::close(in);
    return base::Errorf("eventfd: {}", base::ErrnoText(err));
  }
  {
    // Ends before stop_fd is closed: its destructor waits for a running callback.
    std::stop_callback on_stop(stop, [stop_fd] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_fd, &one, sizeof one);
    });
    if (on_watching) on_watching();
    WatchEvents(in, wd, stop_fd, path);
  }
  ::close(stop_fd);
  ::close(in);
  return {};
}

}  // namespace appconfig
