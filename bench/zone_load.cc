// Loads one zone file and reports the load time and the resident memory the zone holds;
// with "json" instead, the same for a plain nlohmann::json parse of the same bytes (the
// reference: the document the reader starts from). Memory is measured on the first
// load of a fresh process, time as the best of the repeats.
//
// usage: zone_load FILE zone|json [repeats]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "applog/log.h"
#include "zones/zone.h"

namespace {

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Heap bytes in use (freed memory that malloc keeps for later does not count).
size_t HeapInUse() { return mallinfo2().uordblks; }

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE zone|json [repeats]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const bool zone_mode = std::string(argv[2]) == "zone";
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  std::string log;
  applog::CaptureForTest(&log);  // the warnings of a big zone are not the point here

  double best = 1e9;
  long kib = -1;
  long long heap = -1;
  size_t records = 0, labels = 0, wire = 0;
  for (int i = 0; i < repeats; ++i) {
    const long before = RssKiB();
    const size_t heap_before = HeapInUse();
    const auto t0 = std::chrono::steady_clock::now();
    if (zone_mode) {
      auto zone = zones::NewZone("example.com");
      base::Error err = zone->ReadZoneFile(path);
      const auto t1 = std::chrono::steady_clock::now();
      if (err) {
        std::fprintf(stderr, "%s\n", err.Message().c_str());
        return 1;
      }
      best = std::min(best, Seconds(t1 - t0));
      if (kib < 0) kib = RssKiB() - before;
      if (heap < 0) heap = static_cast<long long>(HeapInUse() - heap_before);
      records = zone->RecordCount();
      labels = zone->Labels.size();
      wire = zone->WireBytes();
    } else {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto doc = std::make_unique<nlohmann::json>(nlohmann::json::parse(bytes));
      bytes = std::string();
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, Seconds(t1 - t0));
      if (kib < 0) kib = RssKiB() - before;
      if (heap < 0) heap = static_cast<long long>(HeapInUse() - heap_before);
      records = doc->at("data").size();
    }
  }
  applog::CaptureForTest(nullptr);
  if (zone_mode) {
    std::printf("zone: labels %zu, records %zu (with the SOA), wire bytes %zu\n", labels, records,
                wire);
  } else {
    std::printf("json: %zu labels in the document\n", records);
  }
  std::printf("%s: time %.3f s (best of %d), resident %ld KiB, heap in use %lld KiB", argv[2], best,
              repeats, kib, heap / 1024);
  if (zone_mode) {
    std::printf(", %.0f heap bytes per record", static_cast<double>(heap) / records);
  }
  std::printf("\n");
  return 0;
}
