#include "app/profiling.h"

#include "applog/log.h"

namespace app {

CpuProfile::CpuProfile(const std::string& path) {
  if (path.empty()) return;
  LOGF("CPU profiling is not supported by this build; -cpuprofile {} ignored", path);
}

void CpuProfile::Stop() { active_ = false; }

void EnableHeapSampling() {}

void WriteHeapProfile(const std::string& path) {
  if (path.empty()) return;
  LOGF("heap profiling is not supported by this build; -memprofile {} ignored", path);
}

}  // namespace app
