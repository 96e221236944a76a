// The status registry and the package-level lookup of the query path.
#include <algorithm>
#include <mutex>

#include "applog/log.h"
#include "health/health.h"

namespace health {

std::string StatusString(StatusType s) {
  switch (s) {
    case kStatusUnknown:
      return "unknown";
    case kStatusUnhealthy:
      return "unhealthy";
    case kStatusHealthy:
      return "healthy";
    default:
      return "status=" + std::to_string(s);
  }
}

void StatusRegistry::Add(std::string key, std::shared_ptr<Status> source) {
  std::shared_ptr<Status> old;
  {
    std::unique_lock lock(mu_);
    auto [it, inserted] = m_.try_emplace(std::move(key));
    old = std::exchange(it->second, std::move(source));
  }
  // `old` (if the last holder) is destroyed here, outside the lock.
}

std::shared_ptr<Status> StatusRegistry::Find(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

void StatusRegistry::CloseAllExcept(const StringSet& keep) {
  std::vector<std::shared_ptr<Status>> removed;
  {
    std::unique_lock lock(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second) it->second->Close();
      removed.push_back(std::move(it->second));
      it = m_.erase(it);
    }
  }
  // Sources still held by a racing lookup live on, closed, until it is done.
}

std::vector<std::string> StatusRegistry::Keys() const {
  std::vector<std::string> keys;
  {
    std::shared_lock lock(mu_);
    keys.reserve(m_.size());
    for (const auto& [k, v] : m_) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

StatusType StatusRegistry::GetStatus(std::string_view key) const {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return kStatusUnknown;
  const std::string_view registry_key = key.substr(0, slash);
  // Copying the pointer lets the registry lock go before the file is asked.
  const std::shared_ptr<Status> source = Find(registry_key);
  VLOGF("looking up health for '{}', status register: '{}', found: {}", key, registry_key,
        source != nullptr);
  if (!source) return kStatusUnknown;
  return source->GetStatus(key.substr(slash + 1));
}

StatusRegistry& Registry() {
  // Deliberately leaked: the directory reader runs for the life of the process and
  // may still use the registry while static destructors run at exit.
  static StatusRegistry* const registry = new StatusRegistry();
  return *registry;
}

void Add(std::string key, std::shared_ptr<Status> source) {
  Registry().Add(std::move(key), std::move(source));
}

StatusType GetStatus(std::string_view key) { return Registry().GetStatus(key); }

}  // namespace health
