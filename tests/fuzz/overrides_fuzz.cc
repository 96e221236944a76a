// Health override files come from outside: reading one must never crash or hang, a file
// it accepts holds well-formed rules, and the glob of each rule matches as fnmatch(3)
// does, on patterns short enough for fnmatch's backtracking.
//
// Input: the override file itself. Besides, the input split at its first newline is
// taken as a pattern and a key, so the glob is also tried on bytes JSON would escape.
#include <fnmatch.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "health/overrides.h"

namespace {

// Whether fnmatch may be asked: no NUL (C strings), and few enough stars that its
// backtracking stays quick.
bool FnmatchCanJudge(std::string_view pattern, std::string_view key) {
  if (pattern.size() > 64 || key.size() > 64) return false;
  if (pattern.find('\0') != std::string_view::npos || key.find('\0') != std::string_view::npos)
    return false;
  size_t stars = 0;
  for (char c : pattern) stars += c == '*';
  return stars <= 4;
}

void CheckGlob(std::string_view pattern, std::string_view key) {
  auto glob = health::Glob::Compile(pattern);
  if (!glob.ok()) return;
  const bool ours = glob->Match(key);
  if (glob->pattern() != pattern) std::abort();
  if (!FnmatchCanJudge(pattern, key)) return;
  const std::string p(pattern), k(key);
  const int theirs = ::fnmatch(p.c_str(), k.c_str(), 0);
  if (theirs != 0 && theirs != FNM_NOMATCH) return;
  if (ours != (theirs == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = health::ParseOverrideFile(text);
  if (rules.ok()) {
    if (rules->size() > health::kMaxOverrideRules) std::abort();
    for (const health::OverrideRule& r : *rules) {
      if (r.match.pattern().empty() || r.match.pattern().size() > health::kMaxOverridePatternBytes)
        std::abort();
      if (r.until.has_value() == r.until_text.empty()) std::abort();
      if (!r.match.Match(r.match.pattern()) &&
          r.match.pattern().find_first_of("*?[\\") == std::string::npos) {
        std::abort();  // a pattern of plain bytes matches itself
      }
    }
  }
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) CheckGlob(text.substr(0, nl), text.substr(nl + 1));
  return 0;
}
