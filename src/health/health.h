// Health references of zone labels and the status lookup used by record picking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace health {

// 0 unknown, 1 unhealthy, 2 healthy; other values print as "status=%d".
using StatusType = uint8_t;
enum : StatusType { kStatusUnknown = 0, kStatusUnhealthy = 1, kStatusHealthy = 2 };
std::string StatusString(StatusType s);

// What a label carries when health testing is on.
class HealthTester {
 public:
  virtual ~HealthTester() = default;
  // The health key for a service: name + "/" + service, or name alone when service is empty.
  virtual std::string Name(std::string_view service) const = 0;
  virtual std::string String() const = 0;
};

class HealthReference final : public HealthTester {
 public:
  explicit HealthReference(std::string name) : name_(std::move(name)) {}
  std::string Name(std::string_view service) const override;
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

// The fixed error "name or type required", recognised by identity (Error::Is).
const base::Error& ErrNameOrTypeRequired();

// Builds a reference from a label's health object ("type" and "name", converted
// with typeutil::String). Errors: "type: %w", "name: %w", ErrNameOrTypeRequired().
base::Result<std::shared_ptr<const HealthTester>> NewReferenceFromMap(const nlohmann::json& obj);

// The package-level lookup: key "file/service" -> status of that service in the
// registered status file; unknown when not found.
StatusType GetStatus(std::string_view key);

}  // namespace health
