// The process-wide metrics registry (prometheus-cpp) and its text exposition.
// Metric families are created once at start-up; a clash is fatal (see Build*).
// Counters and gauges are safe for concurrent use without a caller-held lock.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <vector>

namespace metrics {

// The process-wide registry.
prometheus::Registry& Registry();
std::shared_ptr<prometheus::Registry> RegistryPtr();

// Create and register a family; a failed registration (name clash, bad name) is fatal.
prometheus::Family<prometheus::Counter>& BuildCounterFamily(prometheus::Registry& reg,
                                                            const std::string& name,
                                                            const std::string& help);
prometheus::Family<prometheus::Gauge>& BuildGaugeFamily(prometheus::Registry& reg,
                                                        const std::string& name,
                                                        const std::string& help);

// Every metric of the registry in the Prometheus text exposition format 0.0.4, followed
// by the families of `more` (made by their owners at the moment of the scrape).
std::string RenderText(prometheus::Registry& reg, std::vector<prometheus::MetricFamily> more = {});
inline std::string RenderText() { return RenderText(Registry()); }

}  // namespace metrics
