// Every key the configuration reader accepts is described in waypost.conf(5), under
// its own section's heading, so the manual page cannot fall behind the reader.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "appconfig/config.h"

namespace {

// The page's text of each section: from its "# [Section]" heading to the next heading.
// A heading may name several sections ("# [Nodeping], [Pingdom]").
std::map<std::string, std::string> SectionsOfPage(const std::string& page) {
  std::map<std::string, std::string> out;
  std::istringstream in(page);
  std::string line;
  std::vector<std::string> current;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) {
      current.clear();
      for (size_t at = line.find('['); at != std::string::npos; at = line.find('[', at + 1)) {
        const size_t end = line.find(']', at);
        if (end == std::string::npos) break;
        current.push_back(line.substr(at + 1, end - at - 1));
      }
      continue;
    }
    for (const auto& s : current) out[s] += line + "\n";
  }
  return out;
}

TEST(ConfigKeysDocumented, EveryKeyUnderItsSectionInTheManualPage) {
  const std::string path = std::string(WAYPOST_SOURCE_DIR) + "/man/waypost.conf.5.scd";
  std::ifstream f(path);
  ASSERT_TRUE(f) << path;
  std::stringstream text;
  text << f.rdbuf();
  const auto sections = SectionsOfPage(text.str());
  const auto keys = appconfig::KnownKeys();
  ASSERT_GT(keys.size(), 20u);
  for (const auto& [section, key] : keys) {
    const auto it = sections.find(std::string(section));
    ASSERT_NE(it, sections.end()) << "section [" << section << "] has no heading \"# [" << section
                                  << "]\" in " << path;
    EXPECT_NE(it->second.find("*" + std::string(key) + "*"), std::string::npos)
        << "[" << section << "] " << key << " is not described (as *" << key << "*) under \"# ["
        << section << "]\" in " << path;
  }
}

}  // namespace
