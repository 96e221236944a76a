/*
 * Turns a JSON object into a shared tester that holds just a name, and builds the health keys
 * asked of it from that name.
 */
#include "health/health.h"
#include "typeutil/typeutil.h"

namespace health {

std::string HealthReference::Name(std::string_view service) const {
  if (service.empty()) return name_;
  std::string out = name_;
  out += '/';
  out += service;
  return out;
}

const base::Error& ErrNameOrTypeRequired() {
  static const base::Error err = base::Error::Sentinel("name or type required");
  return err;
}

base::Result<std::shared_ptr<const HealthTester>> NewReferenceFromMap(const nlohmann::json& obj) {
  std::string type, name;
  if (obj.is_object()) {
    if (auto it = obj.find("type"); it != obj.end()) {
      auto r = typeutil::String(*it);
      if (!r.ok()) return base::Wrapf(r.error(), "type: {}", r.error());
      type = std::move(r.value());
    }
    if (auto it = obj.find("name"); it != obj.end()) {
      auto r = typeutil::String(*it);
      if (!r.ok()) return base::Wrapf(r.error(), "name: {}", r.error());
      name = std::move(r.value());
    }
  }
  // An absent or empty name falls back to the type; an input that is not an object leaves both
  // empty and ends in the error.
  if (name.empty()) name = type;
  if (name.empty()) return ErrNameOrTypeRequired();
  return std::shared_ptr<const HealthTester>(std::make_shared<HealthReference>(std::move(name)));
}

}  // namespace health
