#include "server/counting.h"

#include <array>

#include "dns/message.h"

namespace server {

namespace {

// A counter this worker used: registration serials are never reused, so a slot cannot
// point at another zone's counter; counters live as long as the process.
struct counterSlot {
  uint64_t serial = 0;  // 0: empty
  uint16_t qtype = 0;
  uint16_t rcode = 0;
  CountedAs kind = CountedAs::kAny;
  prometheus::Counter* counter = nullptr;
};
constexpr size_t kCounterSlots = 64;  // a worker sees few zone/type/rcode combinations
thread_local std::array<counterSlot, kCounterSlots> t_counters;

// The all-down counters this worker used, by zone registration (the policy is the
// process's): an outage usually takes one zone or a few.
struct allDownSlot {
  uint64_t serial = 0;  // 0: empty
  prometheus::Counter* counter = nullptr;
};
constexpr size_t kAllDownSlots = 16;
thread_local std::array<allDownSlot, kAllDownSlots> t_all_down;

}  // namespace

void CountAllDown(serverMetrics& metrics, uint64_t zone_serial, std::string_view origin,
                  std::string_view policy) {
  auto lookup = [&]() -> prometheus::Counter& {
    return metrics.AllDownAnswers.Add(
        {{"zone", std::string(origin)}, {"policy", std::string(policy)}});
  };
  if (zone_serial == 0) {
    lookup().Increment();
    return;
  }
  allDownSlot& slot = t_all_down[(zone_serial * 0x9E3779B97F4A7C15ULL >> 32) % kAllDownSlots];
  if (slot.serial != zone_serial) slot = allDownSlot{zone_serial, &lookup()};
  slot.counter->Increment();
}

void CountQuery(serverMetrics& metrics, uint64_t zone_serial, std::string_view origin,
                uint16_t qtype, uint16_t rcode, CountedAs kind, std::string_view label) {
  auto lookup = [&]() -> prometheus::Counter& {
    const std::string_view qname =
        kind == CountedAs::kError ? "_error" : (kind == CountedAs::kLabel ? label : "_");
    return metrics.Query(origin, dns::TypeString(qtype), qname, dns::RcodeString(rcode));
  };
  // Detailed counters are keyed by the label text: no slot for them.
  if (zone_serial == 0 || kind == CountedAs::kLabel) {
    lookup().Increment();
    return;
  }
  const uint64_t h = (zone_serial * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{qtype} << 8) ^
                     (uint64_t{rcode} << 3) ^ static_cast<uint64_t>(kind);
  counterSlot& slot = t_counters[(h ^ (h >> 29)) % kCounterSlots];
  if (slot.serial != zone_serial || slot.qtype != qtype || slot.rcode != rcode ||
      slot.kind != kind) {
    slot = counterSlot{zone_serial, qtype, rcode, kind, &lookup()};
  }
  slot.counter->Increment();
}

}  // namespace server
