// The zone file reader on arbitrary bytes: it must report problems, never crash, and
// leave a zone whose records can be served.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "applog/log.h"
#include "zones/reader.h"
#include "zones/zone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string* sink = [] {
    // Warnings are not interesting here; keep them out of the fuzzer's output.
    auto* s = new std::string;
    applog::CaptureForTest(s);
    return s;
  }();
  sink->clear();

  auto zone = zones::NewZone("example.com");
  zones::zoneReader reader(*zone);
  reader.parse(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& p : reader.problems) {
    if (p.err.Message().empty()) __builtin_trap();
  }

  // Whatever was read must be servable: every record's view points at sane data.
  size_t bytes = 0;
  for (const auto& [name, label] : zone->Labels) {
    if (name != label.Label) __builtin_trap();
    for (const auto& [type, records] : label.Records) {
      int64_t weight = 0;
      for (const zones::Record* r : records) {
        const dns::RR rr = r->RR();
        if (rr.type != zones::WireType(type) || rr.name.empty() ||
            rr.name.size() > dns::kMaxNameLength) {
          __builtin_trap();
        }
        bytes += rr.rdata.size() + r->AnswerData().size();
        weight += r->Weight;
      }
      const int32_t* total = label.Weight.find(type);
      if (type != dns::kTypeSOA && weight != (total != nullptr ? *total : 0)) __builtin_trap();
    }
  }
  if (!reader.problems.empty() || !zone->Labels.empty()) {
    // A zone that parsed as JSON always ends with its SOA.
    const zones::Label* apex = zone->FindLabel("");
    if (apex != nullptr && apex->Find(dns::kTypeSOA) == nullptr) __builtin_trap();
  }
  // Again under a label cap ([Zones] MaxLabels), which stops the parse early: either
  // refused for the cap, or read exactly as without it.
  auto capped = zones::NewZone("example.com");
  zones::zoneReader capped_reader(*capped);
  capped_reader.max_labels = 3;
  capped_reader.parse(std::string_view(reinterpret_cast<const char*>(data), size));
  bool over_cap = false;
  for (const auto& p : capped_reader.problems) {
    if (p.err.Message().empty()) __builtin_trap();
    over_cap = over_cap || p.err.Message().find("([Zones] MaxLabels)") != std::string::npos;
  }
  if (!over_cap && capped->Labels.size() != zone->Labels.size()) __builtin_trap();
  return bytes == SIZE_MAX ? 1 : 0;
}
