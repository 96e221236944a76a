#include "app/profiling.h"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "applog/log.h"
#include "base/strings.h"

namespace app {

CpuProfile::CpuProfile(const std::string& path) {
  if (path.empty()) return;
  // Created (truncated) here so that a path that cannot be written stops the start-up.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::string why = base::ErrnoText(errno);
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), why.c_str());
    std::exit(2);
  }
  close(fd);
  // gperftools writes the profile in the pprof format.
  if (ProfilerStart(path.c_str()) == 0) {
    LOGF("could not start CPU profile {}", path);
    return;
  }
  active_ = true;
}

void CpuProfile::Stop() {
  if (!active_) return;
  active_ = false;
  LOGF("stopping profile");
  ProfilerStop();
  LOGF("closing file");
}

void EnableHeapSampling() {}

void WriteHeapProfile(const std::string& path) {
  if (path.empty()) return;
  LOGF("heap profiling is not supported by this build; -memprofile {} ignored", path);
}

}  // namespace app
