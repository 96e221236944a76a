// The health directory reader: a pass over the directory every second.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "applog/log.h"
#include "base/strings.h"
#include "health/health.h"
#include "health/statuses.h"

namespace health {

namespace {

bool HasJsonSuffix(std::string_view name) { return base::HasSuffixFoldAscii(name, ".json"); }

struct DirEntry {
  std::string name;
  bool is_dir;
};

}  // namespace

base::Error reloadDirectory(StatusRegistry& registry, const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<DirEntry> entries;
  {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // Follows symbolic links: a link to a directory is skipped like one.
      const bool is_dir = it->is_directory(type_ec);
      entries.push_back({it->path().filename().string(), is_dir});
    }
    if (ec) {
      base::Error err = base::Errorf("could not read '{}': {}", dir, ec.message());
      DirectoryStatus seen_before = *registry.Files();
      seen_before.error = err.Message();
      registry.PublishFiles(std::move(seen_before));
      return err;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  StringSet seen;
  DirectoryStatus status;
  base::Error result;
  for (const auto& entry : entries) {
    if (!HasJsonSuffix(entry.name)) continue;
    if (entry.name.front() == '.' || entry.is_dir) continue;
    std::string key = entry.name.substr(0, entry.name.rfind('.'));
    std::shared_ptr<Status> known = registry.Find(key);
    seen.insert(key);
    if (known) {
      // A file that no longer parses keeps its previous statuses, silently (the status
      // page shows why).
      (void)known->Reload();
      status.files.push_back(known->Describe());
      status.files.back().file = entry.name;
      continue;
    }
    auto file = std::make_shared<StatusFile>((fs::path(dir) / entry.name).lexically_normal());
    if (base::Error err = file->Load(file->filename())) {
      LOGF("error loading '{}': {}", entry.name, err);
      result = err;
    }
    status.files.push_back(file->Describe());
    status.files.back().file = entry.name;
    // Registered even when the first load failed; later passes reload it.
    registry.Add(std::move(key), std::move(file));
  }
  registry.CloseAllExcept(seen);
  registry.PublishFiles(std::move(status));
  return result;
}

void DirectoryReader(std::stop_token stop, const std::string& dir, ReaderOptions options) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    if (base::Error err = reloadDirectory(*options.registry, dir)) {
      LOGF("loading health data: {}", err);
    }
    if (options.statuses != nullptr) options.statuses->Refresh();
    std::unique_lock lock(mu);
    // Wakes early only when stop is requested.
    cv.wait_for(lock, stop, options.period, [] { return false; });
  }
}

}  // namespace health
