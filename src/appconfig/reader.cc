// ConfigReader and ConfigWatcher: reading the file into the process-wide record when it
// is new or changed, and re-reading it when the file changes.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "appconfig/config.h"
#include "applog/log.h"
#include "base/file_stamp.h"
#include "base/strings.h"
#include "base/text_forms.h"

namespace appconfig {

namespace {

// The largest file the reader takes; a configuration file is a few hundred bytes, and
// the limit keeps a path such as /dev/zero from filling memory.
constexpr size_t kMaxConfigBytes = 1 << 20;

// A time settled after a change event, so that an editor's several writes land first.
constexpr int kSettleMillis = 200;

// How often the watcher looks at the file's status besides its change events: a
// change the directory's events cannot show (the file is a symbolic link whose target
// changed, or the directory itself was replaced) is still seen within this time.
constexpr int kStatPeriodMillis = 1000;

using base::FileStamp;

std::mutex g_read_mu;  // serialises ConfigReader calls (start-up and the watcher)
// The stamp of the file at the last read (successful or not); none before the first.
std::optional<FileStamp> g_last_read;
// The moment of the last read, from the kernel's coarse clock that file times come from.
timespec g_read_at{};

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether a file with `stamp` may differ from the last read. A change written within the
// clock tick of the read can leave every part of the stamp as it was (same size, same
// times); a file whose change time is not before the read is therefore read again.
bool Changed(const FileStamp& stamp) {
  return g_last_read != stamp || !Before(stamp.ctime, g_read_at);
}

// Reads the opened file whole. Only a regular file is read: a FIFO or a device given as
// the configuration file must not hang start-up (the descriptor is non-blocking too).
base::Result<std::string> ReadAll(int fd, const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return base::Errorf("{}: not a regular file", path);
  std::string data;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read {}: {}", path, base::ErrnoText(errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxConfigBytes) {
      return base::Errorf("{}: larger than {} bytes", path, kMaxConfigBytes);
    }
  }
  return data;
}

// Logs every change of the HTTP credentials, never the password itself.
void LogCredentialChange(const AppConfig& before, const AppConfig& after) {
  const auto& b = before.HTTP;
  const auto& a = after.HTTP;
  if (b.User == a.User && b.Password == a.Password) return;
  if (a.User.empty()) {
    LOGF("HTTP credentials removed: the status interface asks for none");
  } else if (b.User.empty()) {
    LOGF("HTTP credentials set: user {}", base::Quote(a.User));
  } else if (b.User != a.User) {
    LOGF("HTTP credentials changed: user {} (was {}), password {}", base::Quote(a.User),
         base::Quote(b.User), b.Password == a.Password ? "unchanged" : "changed");
  } else {
    LOGF("HTTP credentials changed: new password for user {}", base::Quote(a.User));
  }
}

// The directory holding `path` and the file's name in it.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Waits up to `millis` for the stop event; true when stop was requested.
bool WaitForStop(int stop_fd, int millis) {
  pollfd p{stop_fd, POLLIN, 0};
  return ::poll(&p, 1, millis) > 0;
}

}  // namespace

base::Error ConfigReader(const std::string& path, bool missing_ok) {
  std::lock_guard lock(g_read_mu);
  // Opened without blocking, so that a FIFO cannot hang the read; the status and the
  // bytes then come from the same open file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int saved_errno = errno;
    if (fd < 0 && saved_errno == ENOENT && missing_ok) {
      // Only the file is missing, not its directory (a mistyped -config stays an error).
      struct stat dir_st;
      const std::string dir = SplitPath(path).first;
      if (::stat(dir.c_str(), &dir_st) == 0 && S_ISDIR(dir_st.st_mode)) {
        LOGF("No configuration file {}: every setting takes its default", path);
        return {};
      }
    }
    base::Error err = base::Errorf("stat {}: {}", path, base::ErrnoText(saved_errno));
    if (fd >= 0) ::close(fd);
    LOGF("Failed to find config file: {}\n", err);
    return err;
  }
  const FileStamp stamp = FileStamp::Of(st);
  if (!Changed(stamp)) {
    ::close(fd);
    return {};
  }
  // Noted before parsing: a file that fails is not read again until it changes.
  g_last_read = stamp;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &g_read_at);
  LOGF("Loading config: {}\n", path);
  auto data = ReadAll(fd, path, st);
  ::close(fd);
  base::Result<AppConfig> cfg = data.ok() ? ParseConfig(*data, path) : data.error();
  if (!cfg.ok()) {
    LOGF("Failed to parse config data: {}\n", cfg.error());
    return cfg.error();
  }
  LogCredentialChange(Config(), *cfg);
  SetConfig(std::move(cfg.value()));
  return {};
}

void ResetConfigReaderForTest() {
  std::lock_guard lock(g_read_mu);
  g_last_read.reset();
  g_read_at = {};
}

namespace {

// True when the file's status differs from the last read's (a missing file counts as
// unchanged: the record in force stays until a file is there again).
bool ChangedSinceRead(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::lock_guard lock(g_read_mu);
  return Changed(FileStamp::Of(st));
}

void Reload(const std::string& path) {
  if (base::Error err = ConfigReader(path)) LOGF("error reading config file: {}", err);
}

// The events of the directory that can mean a new version of the file under its name:
// written in place, closed after writing, attributes changed, renamed in, created.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_CREATE;
// Watching the directory, not the file: a save by rename or by delete and re-create
// gives the name a new file, which a watch on the old file would never see.
constexpr uint32_t kDirMask =
    kFileEvents | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

// Reads the directory's change events until stop_fd becomes readable; reloads 200 ms
// after the first event for the file's name, and after every look at the file's status
// that finds it changed.
static void WatchEvents(int in, int& wd, int stop_fd, const std::string& path) {
  const auto [dir, name] = SplitPath(path);
  alignas(inotify_event) char buf[4096];
  using Clock = std::chrono::steady_clock;
  // A change was seen: reload then. kNever: none pending (a plain time rather than an
  // optional, which g++ 12 at -O2 takes for uninitialised).
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point reload_at = kNever;
  Clock::time_point next_stat = Clock::now() + std::chrono::milliseconds(kStatPeriodMillis);
  while (true) {
    const auto now = Clock::now();
    const auto until = std::min(reload_at, next_stat);
    const int timeout = static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {in, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LOGF("config watcher: poll: {}", base::ErrnoText(errno));
      if (WaitForStop(stop_fd, 1000)) return;
      continue;
    }
    if (fds[0].revents) return;
    if (fds[1].revents) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        LOGF("config watcher: read: {}", base::ErrnoText(errno));
        if (WaitForStop(stop_fd, 1000)) return;
      }
      for (ssize_t off = 0; off < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        const std::string_view ev_name(ev.len > 0 ? buf + off + sizeof ev : "");
        off += static_cast<ssize_t>(sizeof ev + ev.len);
        bool changed = false;
        if (ev.mask & IN_Q_OVERFLOW) {
          LOGF("config watcher: inotify event queue overflow");
          changed = true;  // events were lost: look at the file
        } else if (ev.wd == wd && (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
          // The directory itself went away or moved: watch its path again below.
          ::inotify_rm_watch(in, wd);
          wd = -1;
        } else if (ev.wd == wd && (ev.mask & kFileEvents) && ev_name == name) {
          changed = true;
        }
        if (changed && reload_at == kNever) {
          reload_at = Clock::now() + std::chrono::milliseconds(kSettleMillis);
        }
      }
    }
    if (reload_at != kNever && Clock::now() >= reload_at) {
      reload_at = kNever;
      Reload(path);
    }
    if (Clock::now() >= next_stat) {
      next_stat = Clock::now() + std::chrono::milliseconds(kStatPeriodMillis);
      if (wd < 0) wd = ::inotify_add_watch(in, dir.c_str(), kDirMask);
      if (reload_at == kNever && ChangedSinceRead(path)) Reload(path);
    }
  }
}

base::Error ConfigWatcher(std::stop_token stop, const std::string& path,
                          const std::function<void()>& on_watching) {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return base::Errorf("inotify_init1: {}", base::ErrnoText(errno));
  const std::string dir = SplitPath(path).first;
  int wd = ::inotify_add_watch(in, dir.c_str(), kDirMask);
  if (wd < 0) {
    const int err = errno;
    ::close(in);
    return base::Errorf("watching {}: {}", dir, base::ErrnoText(err));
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
