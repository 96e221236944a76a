// CPU and heap profiles (-cpuprofile, -memprofile).
#pragma once

#include <string>

namespace app {

// Profiles the CPU into `path` (pprof format) from construction until Stop; an empty
// path does nothing. A file that cannot be created ends the process (status 2).
class CpuProfile {
 public:
  explicit CpuProfile(const std::string& path);
  ~CpuProfile() { Stop(); }
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;
  // Logs "stopping profile", stops profiling, logs "closing file". Idempotent.
  void Stop();

 private:
  bool active_ = false;
};

// Asks the allocator to sample heap allocations (one sample per 1024 bytes).
void EnableHeapSampling();
// Writes the heap profile to `path` (nothing for an empty path); fatal on failure.
void WriteHeapProfile(const std::string& path);

}  // namespace app
