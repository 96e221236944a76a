// Health status files are written by an outside system: decoding must never crash,
// and whatever it accepts must agree with a plain parse of the same document.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "health/health.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = health::ParseStatusFile(text);
  if (!parsed.ok()) return 0;
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_object()) std::abort();
  if (doc.size() != parsed->size()) std::abort();
  for (const auto& [name, value] : doc.items()) {
    const auto it = parsed->find(std::string_view(name));
    if (it == parsed->end()) std::abort();
    health::StatusType want = 0;
    if (value.is_number_integer()) {
      want = static_cast<health::StatusType>(value.get<int64_t>());
    } else if (value.is_number_unsigned()) {
      want = static_cast<health::StatusType>(value.get<uint64_t>());
    } else if (value.is_number_float()) {
      continue;  // an integer beyond 64 bits; its text is not kept by the document
    } else if (!value.is_null()) {
      std::abort();  // only integers and null may be accepted
    }
    if (it->second.Status != want) std::abort();
  }
  return 0;
}
