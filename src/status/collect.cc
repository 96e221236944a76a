/*
 * Copies the state of the zones, GeoIP, nets, health and override sources into one Facts value,
 * from which the page is rendered without going back to them. A source that is null is skipped.
 * The other functions turn single values into what the page shows: ages, the order of statuses,
 * times, durations and escaped text.
 */
#include <ctime>

#include "status/status.h"

namespace status {

namespace {

std::vector<TopEntry> Top(const zones::zoneLabelStats* ring) {
  std::vector<TopEntry> out;
  if (ring == nullptr) return out;
  for (zones::labelStat& s : ring->TopCounts(kTopEntries))
    out.push_back({std::move(s.Label), s.Count});
  return out;
}

}  // namespace

Facts Collect(const Sources& sources, const monitor::ServerInfo& info,
              std::chrono::system_clock::time_point now) {
  Facts f;
  f.id = info.ID;
  f.groups = info.Groups;
  f.version = info.Version;
  f.started = info.Started;
  f.now = now;
  // The system clock can be set back, which would put now before Started; the uptime then reads 0
  // rather than a negative number.
  f.uptime_seconds = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now - info.Started).count());

  if (sources.zones != nullptr) {
    f.zones_configured = true;
    // Holding the shared_ptr keeps this list alive while it is copied.
    const std::shared_ptr<const zones::ZoneStatusList> list = sources.zones->Status();
    f.zones = *list;
    for (const zones::ZoneStatus& z : f.zones) {
      // A zone with no loaded version gets no entry in top, though it stays in f.zones with its
      // error.
      if (!z.loaded) continue;
      const zones::ZoneStats* stats = z.stats.get();
      // A loaded zone without statistics still gets an entry, with two empty lists.
      f.top.push_back({z.name, Top(stats != nullptr ? &stats->labels : nullptr),
                       Top(stats != nullptr ? &stats->clients : nullptr)});
    }
  }
  if (sources.geoip) {
    f.geoip_configured = true;
    f.geoip = sources.geoip->Databases();
  }
  if (sources.nets) {
    f.nets_configured = true;
    f.nets = sources.nets->Status();
  }
  if (sources.health != nullptr) {
    f.health_configured = true;
    const std::shared_ptr<const health::DirectoryStatus> files = sources.health->Files();
    f.health_error = files->error;
    f.health = files->files;
  }
  if (sources.overrides != nullptr) f.overrides = sources.overrides->Status();
  f.draining = sources.drain != nullptr && sources.drain->Draining();
  f.not_ready = NotReady(sources);
  return f;
}

int64_t AgeSeconds(std::chrono::system_clock::time_point modified,
                   std::chrono::system_clock::time_point now) {
  // The epoch stands for a time that is not set. -1 sets it apart from an age of 0, which a time
  // in the future also gives.
  if (modified == std::chrono::system_clock::time_point{}) return -1;
  return std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
}

std::vector<health::StatusType> StatusOrder(const std::map<health::StatusType, size_t>& counts) {
  // These three are listed even when counts lacks them, so a table can give each a fixed column.
  // Statuses above kStatusHealthy follow in the map's ascending order.
  std::vector<health::StatusType> out = {health::kStatusHealthy, health::kStatusUnhealthy,
                                         health::kStatusUnknown};
  for (const auto& [s, n] : counts) {
    if (s > health::kStatusHealthy) out.push_back(s);
  }
  return out;
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string HumanDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  struct unit {
    int64_t seconds;
    const char* name;
  };
  static constexpr unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
  // Takes the largest unit that fits and adds the next smaller one if it is not zero: 90061 gives
  // "1 d 1 h", 86460 gives "1 d" because the rest is under an hour, and 0 gives "0 s" because the
  // last unit is never skipped.
  for (size_t i = 0; i < std::size(kUnits); ++i) {
    if (seconds < kUnits[i].seconds && kUnits[i].seconds > 1) continue;
    std::string out = std::to_string(seconds / kUnits[i].seconds) + " " + kUnits[i].name;
    const int64_t rest = seconds % kUnits[i].seconds;
    if (i + 1 < std::size(kUnits) && rest / kUnits[i + 1].seconds > 0)
      out += " " + std::to_string(rest / kUnits[i + 1].seconds) + " " + kUnits[i + 1].name;
    return out;
  }
  return "0 s";
}

// Quotes are escaped too, so the result fits inside an attribute value as well as between tags.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\t':
        case '\n':
          out += static_cast<char>(c);
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += kReplacement;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then continuation bytes, no
    // overlong form, no surrogate, nothing past U+10FFFF.
    size_t len = 0;
    uint32_t cp = 0;
    // Lead bytes 0xC0, 0xC1 and those above 0xF4 match no branch, and neither does a stray
    // continuation byte; len stays 0 and the byte is refused below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Decoding shows what the byte ranges let through: E0 80 80 has the right shape but gives cp
      // 0, below 0x800, so it is overlong.
      ok = !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    // Only one byte is skipped, so a broken sequence cannot swallow the character after it: in E2
    // 82 '<' the first two bytes give one replacement each and '<' is still escaped.
    if (!ok) {  // one replacement per byte that starts no valid sequence
      out += kReplacement;
      ++i;
      continue;
    }
    // The C1 control characters.
    if (cp >= 0x80 && cp <= 0x9F) {
      // One replacement stands for the whole sequence here, since i moves on by len: C2 85 is
      // U+0085 and gives a single U+FFFD.
      out += kReplacement;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace status
