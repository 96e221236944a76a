// The status registry: status files by key, looked up by health key.
#include <algorithm>
#include <mutex>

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
    missed_.erase(key);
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

void StatusRegistry::Sweep(const StringSet& seen, const StringSet& appeared, int passes) {
  std::vector<std::shared_ptr<Status>> removed;
  {
    std::unique_lock lock(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      if (seen.contains(it->first)) {
        missed_.erase(it->first);
        ++it;
        continue;
      }
      auto [count, inserted] = missed_.try_emplace(it->first, 0);
      // Seen to appear since the last pass: missing since then only.
      if (appeared.contains(it->first)) count->second = 0;
      if (++count->second < passes) {
        ++it;
        continue;
      }
      missed_.erase(count);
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

KeyStatus StatusRegistry::Lookup(std::string_view key) const {
  KeyStatus out;
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return out;
  out.looked_up = true;
  // Copying the pointer lets the registry lock go before the file is asked.
  const std::shared_ptr<Status> source = Find(key.substr(0, slash));
  if (!source) return out;
  out.found = true;
  const ServiceStatus s = source->Find(key.substr(slash + 1));
  out.status = s.status;
  out.missing = s.missing;
  out.stale = s.stale;
  return out;
}

}  // namespace health
