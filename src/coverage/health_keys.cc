/*
 * Compares the health keys on a zone's records with the status files of a directory and returns
 * the mismatches as W4 warnings. Keys are collected first, so a zone without them never touches
 * the directory. Each status file is then loaded into a map under its name without extension, and
 * each key is split and looked up there. Load errors are stored, not reported at once, so a broken
 * file yields a warning only when a key names it. Ordered maps make the warnings follow key order,
 * with those for missing files at the end.
 */
#include "coverage/health_keys.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "health/health.h"

namespace coverage {

namespace {

namespace fs = std::filesystem;

// At most this many keys are quoted in the warning of a missing file; the rest are
// counted.
constexpr size_t kQuotedKeys = 3;

struct StatusFileState {
  std::string file_name;
  // When this is empty, `error` holds the reason that the warning quotes.
  std::optional<health::StatusFileData> services;  // none: the file does not load
  std::string error;
};

StatusFileState readStatusFile(const fs::path& path, const std::string& name) {
  StatusFileState s{name, std::nullopt, {}};
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    s.error = ec.message();
    return s;
  }
  // Checked before reading, so an oversized file is refused without being pulled into memory; one
  // of exactly the limit is accepted.
  if (size > health::kMaxStatusFileBytes) {
    s.error = fmt::format("larger than {} bytes", health::kMaxStatusFileBytes);
    return s;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Catches a file that could not be opened. An empty file sets the fail bit on `text`, not on
  // `in`, so it passes here and the parser judges the empty string.
  if (!in) {
    s.error = "cannot be read";
    return s;
  }
  auto parsed = health::ParseStatusFile(text.str());
  if (!parsed.ok()) {
    s.error = parsed.error().Message();
    return s;
  }
  s.services = std::move(parsed).value();
  return s;
}

}  // namespace

std::vector<Warning> CheckHealthKeys(const zones::Zone& zone, const std::string& dir) {
  // Every key with the labels that use it, in order.
  std::map<std::string, std::set<std::string>> keys;
  for (const auto& [name, label] : zone.Labels) {
    for (const auto& [type, records] : label.Records) {
      for (const zones::Record* r : records) {
        // The set merges repeats: a label using one key on both its A and AAAA records is named
        // once.
        if (!r->Test.empty()) keys[r->Test].insert(std::string(ShownName(name)));
      }
    }
  }
  std::vector<Warning> out;
  if (keys.empty()) return out;

  std::map<std::string, StatusFileState, std::less<>> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A listing that fails half-way is as unreadable as one that cannot start.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    std::error_code dir_ec;
    // The suffix test comes first and guarantees a non-empty name for front(). A separate error
    // code keeps a failed is_directory from ending the loop as a listing error; such an entry goes
    // on to readStatusFile, which records its own error.
    if (!base::HasSuffixFoldAscii(name, ".json") || name.front() == '.' || e.is_directory(dir_ec))
      continue;
    // Cuts at the last dot, so "a.b.json" is stored under "a.b".
    files[name.substr(0, name.rfind('.'))] = readStatusFile(e.path(), name);
  }
  // Gives up even if some files were loaded, since a partial listing would report files that exist
  // as missing.
  if (ec) {
    out.push_back({"W4", fmt::format("the health directory '{}' cannot be read ({}), so no "
                                     "health key can be checked",
                                     dir, ec.message())});
    return out;
  }

  const auto labels = [](const std::set<std::string>& names) {
    return fmt::format("{}", fmt::join(names, ", "));
  };
  // Missing files, with the keys that name them.
  std::map<std::string, std::vector<const std::string*>> missing_files;
  std::set<std::string> broken_reported;
  for (const auto& [key, names] : keys) {
    // The first slash splits the key: "eu/web/1" means file "eu" and service "web/1". A key such
    // as "/web" has an empty file name, which matches nothing because ".json" was skipped above,
    // so it counts as a missing file.
    const size_t slash = key.find('/');
    if (slash == std::string::npos) {
      out.push_back({"W4", fmt::format("health key '{}' (label {}) names no status file: it "
                                       "needs the form '<file>/<service>'",
                                       key, labels(names))});
      continue;
    }
    const std::string file = key.substr(0, slash);
    const std::string service = key.substr(slash + 1);
    const auto f = files.find(file);
    if (f == files.end()) {
      // The pointer stays valid because `keys` is not changed after it is filled.
      missing_files[file].push_back(&key);
      continue;
    }
    if (!f->second.services) {
      // insert reports true only the first time, so ten keys naming one broken file give a single
      // warning.
      if (broken_reported.insert(file).second) {
        out.push_back({"W4", fmt::format("status file '{}' in '{}' does not load ({}): its "
                                         "services are unknown",
                                         f->second.file_name, dir, f->second.error)});
      }
      continue;
    }
    if (!f->second.services->contains(service)) {
      out.push_back({"W4", fmt::format("health key '{}' (label {}): status file '{}' has no "
                                       "service '{}'",
                                       key, labels(names), f->second.file_name, service)});
    }
  }
  for (const auto& [file, file_keys] : missing_files) {
    std::string quoted;
    for (size_t i = 0; i < file_keys.size() && i < kQuotedKeys; ++i) {
      if (i > 0) quoted += ", ";
      quoted += "'" + *file_keys[i] + "'";
    }
    // With 5 keys the first 3 are quoted, followed by " and 2 more".
    if (file_keys.size() > kQuotedKeys) {
      quoted += fmt::format(" and {} more", file_keys.size() - kQuotedKeys);
    }
    out.push_back({"W4", fmt::format("no status file '{}' in the health directory '{}' for the "
                                     "health keys {}",
                                     file, dir, quoted)});
  }
  return out;
}

}  // namespace coverage
