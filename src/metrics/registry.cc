/*
 * Keeps one registry for the process, makes a failed family registration fatal, and renders
 * collected families with the caller's extra ones as text.
 */
#include "metrics/registry.h"

#include <prometheus/text_serializer.h>

#include <exception>

#include "applog/log.h"

namespace metrics {

std::shared_ptr<prometheus::Registry> RegistryPtr() {
  // A caller that holds a copy of the shared_ptr keeps the registry alive past static destruction.
  static auto reg = std::make_shared<prometheus::Registry>();
  return reg;
}

prometheus::Registry& Registry() { return *RegistryPtr(); }

prometheus::Family<prometheus::Counter>& BuildCounterFamily(prometheus::Registry& reg,
                                                            const std::string& name,
                                                            const std::string& help) {
  try {
    return prometheus::BuildCounter().Name(name).Help(help).Register(reg);
  } catch (const std::exception& e) {
    // No return follows, so FATALF must not come back: there is no family to refer to.
    FATALF("registering metric {}: {}", name, e.what());
  }
}

prometheus::Family<prometheus::Gauge>& BuildGaugeFamily(prometheus::Registry& reg,
                                                        const std::string& name,
                                                        const std::string& help) {
  try {
    return prometheus::BuildGauge().Name(name).Help(help).Register(reg);
  } catch (const std::exception& e) {
    FATALF("registering metric {}: {}", name, e.what());
  }
}

std::string RenderText(prometheus::Registry& reg, std::vector<prometheus::MetricFamily> more) {
  std::vector<prometheus::MetricFamily> families = reg.Collect();
  // Appended without merging: a family in `more` named like a registered one appears twice in the
  // text.
  for (prometheus::MetricFamily& f : more) families.push_back(std::move(f));
  prometheus::TextSerializer s;
  return s.Serialize(families);
}

}  // namespace metrics
