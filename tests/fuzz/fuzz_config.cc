// The configuration file reader on arbitrary bytes: it must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "appconfig/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = appconfig::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size),
                                    "fuzz.conf");
  if (!cfg.ok() && cfg.error().Message().rfind("fuzz.conf:", 0) != 0) __builtin_trap();
  return 0;
}
