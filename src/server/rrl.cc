#include "server/rrl.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/hash.h"
#include "metrics/registry.h"
#include "targeting/geo/ip.h"

namespace server {

namespace {

// A bucket's word: the paid-up time (microseconds, modulo 2^42: about 51 days), the slip
// count, and the tag (the top bits of the key's hash; a word of 0 is an empty slot).
constexpr int kTimeBits = 42;
constexpr uint64_t kTimeMask = (uint64_t{1} << kTimeBits) - 1;
constexpr int kCountShift = kTimeBits;
constexpr uint64_t kCountMask = 0xF;  // slips are 1 in at most 10
constexpr int kTagShift = kCountShift + 4;

constexpr uint64_t kSecondUs = 1'000'000;
// A bucket whose word keeps changing under us this often gives up and lets the reply
// pass: every failed exchange means another worker's succeeded, so this is not reached
// but by a table far too small for its load.
constexpr int kMaxAttempts = 64;
// How long ago an empty or long-idle bucket was paid up: before anything else.
constexpr int64_t kLongAgo = std::numeric_limits<int64_t>::min() / 2;

uint64_t tagOf(uint64_t word) { return word >> kTagShift; }

// How far past `now_us` the bucket `word` is paid up (negative: in the past). The time is
// kept modulo 2^42, so a bucket idle for weeks may come back as any time: one further
// ahead than any bucket can be is such a one, as good as long past.
int64_t aheadOf(uint64_t word, uint64_t now_us, const RRLRate& rate) {
  if (word == 0) return kLongAgo;
  constexpr uint64_t kSpan = kTimeMask + 1;
  const uint64_t diff = (word - now_us) & kTimeMask;
  const int64_t ahead = diff >= kSpan / 2 ? static_cast<int64_t>(diff) - static_cast<int64_t>(kSpan)
                                          : static_cast<int64_t>(diff);
  return ahead > static_cast<int64_t>(rate.max_ahead_us) ? kLongAgo : ahead;
}

struct Step {
  uint64_t word;
  RRLVerdict verdict;
};

// One reply accounted to bucket `word` (0: a new bucket) of `tag` at `now_us`.
Step step(uint64_t word, uint64_t tag, const RRLRate& rate, uint64_t now_us) {
  const int64_t ahead = std::max<int64_t>(aheadOf(word, now_us, rate), 0);
  uint64_t count = word == 0 ? 0 : (word >> kCountShift) & kCountMask;
  uint64_t paid = static_cast<uint64_t>(ahead) + rate.cost_us;
  RRLVerdict verdict = RRLVerdict::kPass;
  // Paid up beyond a second from now: over the rate. The debt grows up to its limit.
  if (paid > kSecondUs) {
    paid = std::min(paid, rate.max_ahead_us);
    verdict = RRLVerdict::kDrop;
    if (rate.slip != 0) {
      count = (count + 1) % rate.slip;
      if (count == 0) verdict = RRLVerdict::kSlip;
    }
  }
  return {tag << kTagShift | count << kCountShift | ((now_us + paid) & kTimeMask), verdict};
}

bool inNetwork(std::span<const uint8_t> address, const appconfig::Network& n) {
  if ((address.size() == 4) != n.v4) return false;
  int bits = n.bits;
  size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (address[i] != n.address[i]) return false;
  }
  if (bits == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - bits));
  return (address[i] & mask) == n.address[i];
}

// Odd constants of the final mixing of a bucket's hash with its network's words.
constexpr uint64_t kMixA = 0x9e3779b97f4a7c15ull, kMixB = 0xc2b2ae3d27d4eb4full;

uint64_t loadBig32(const uint8_t* p) {
  return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
}
uint64_t loadBig64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
void storeBig64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
// The mask of the first `bits` bits of a `width`-bit word (a number's low `width` bits).
uint64_t maskOf(int bits, int width) {
  if (bits <= 0) return 0;
  if (bits >= width) return width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  return ((uint64_t{1} << bits) - 1) << (width - bits);
}

std::string_view classText(ReplyClass cls) {
  switch (cls) {
    case ReplyClass::kAnswer:
      return "answers";
    case ReplyClass::kError:
      return "errors";
    case ReplyClass::kRefused:
      return "refusals";
  }
  return "";
}

}  // namespace

RRLRate RRLRate::Of(int64_t per_second, int64_t window_seconds, int64_t slip) {
  RRLRate r;
  if (per_second > 0) {
    r.cost_us = std::max<uint64_t>(1, kSecondUs / static_cast<uint64_t>(per_second));
  }
  r.max_ahead_us = (1 + static_cast<uint64_t>(std::max<int64_t>(window_seconds, 0))) * kSecondUs;
  r.slip = static_cast<uint8_t>(std::clamp<int64_t>(slip, 0, 10));
  return r;
}

RRLTable::RRLTable(size_t entries)
    : groups_(std::clamp<size_t>(entries / kSlots, 1, size_t{1} << 24)) {
  table_.reset(new Group[groups_]());
}

RRLVerdict RRLTable::Account(uint64_t key, const RRLRate& rate, uint64_t now_us) {
  // The low half of the hash picks the group, the top bits are the tag.
  Group& g = table_[static_cast<size_t>(((key & 0xFFFFFFFF) * groups_) >> 32)];
  uint64_t tag = tagOf(key);
  if (tag == 0) tag = 1;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    uint64_t words[kSlots];
    size_t at = kSlots, victim = 0;
    int64_t victim_ahead = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < kSlots; ++i) {
      words[i] = g.slot[i].load(std::memory_order_relaxed);
      if (words[i] != 0 && tagOf(words[i]) == tag) {
        at = i;
        break;
      }
      const int64_t ahead = aheadOf(words[i], now_us, rate);
      if (ahead < victim_ahead) {
        victim_ahead = ahead;
        victim = i;
      }
    }
    const bool found = at != kSlots;
    if (!found) at = victim;
    const Step s = step(found ? words[at] : 0, tag, rate, now_us);
    if (g.slot[at].compare_exchange_weak(words[at], s.word, std::memory_order_relaxed)) {
      return s.verdict;
    }
  }
  return RRLVerdict::kPass;
}

RateLimiter::RateLimiter(const appconfig::AppConfig& cfg, prometheus::Registry& reg,
                         uint64_t secret)
    : answers_(RRLRate::Of(cfg.RRL.ResponsesPerSecond, cfg.RRL.Window, cfg.RRL.Slip)),
      errors_(RRLRate::Of(
          cfg.RRL.ErrorsPerSecond < 0 ? cfg.RRL.ResponsesPerSecond : cfg.RRL.ErrorsPerSecond,
          cfg.RRL.Window, cfg.RRL.Slip)),
      v4_bits_(static_cast<int>(cfg.RRL.IPv4Prefix)),
      v6_bits_(static_cast<int>(cfg.RRL.IPv6Prefix)),
      log_only_(cfg.RRL.LogOnly),
      secret_(secret),
      table_(static_cast<size_t>(cfg.RRL.TableSize)),
      actions_(metrics::BuildCounterFamily(reg, "waypost_rrl_actions_total",
                                           "UDP replies that rate limiting truncated (slip), "
                                           "did not send (drop) or would have limited "
                                           "(would_limit, with LogOnly)")),
      slipped_(actions_.Add({{"action", "slip"}})),
      dropped_(actions_.Add({{"action", "drop"}})),
      would_limit_(actions_.Add({{"action", "would_limit"}})),
      logged_(new std::atomic<uint64_t>[kLogSlots]()) {
  if (auto nets = appconfig::ParseNetworks(cfg.RRL.Exempt); nets.ok()) exempt_ = std::move(*nets);
}

uint64_t RateLimiter::NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kSecondUs + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

bool RateLimiter::exempt(std::span<const uint8_t> source) const {
  for (const appconfig::Network& n : exempt_) {
    if (inNetwork(source, n)) return true;
  }
  return false;
}

RateLimited RateLimiter::Check(const RRLKey& key, uint64_t now_us) {
  const RRLRate& rate = key.cls == ReplyClass::kAnswer ? answers_ : errors_;
  if (rate.cost_us == 0 || (key.source.size() != 4 && key.source.size() != 16)) {
    return RateLimited::kNo;
  }
  if (!exempt_.empty() && exempt(key.source)) return RateLimited::kNo;

  // The bucket's hash: the name's (or zone's), mixed with the secret, the class, the type
  // and the network's one or two words. No copy of the key is made. (Names whose plain
  // hashes collide share a bucket; which group a key lands in depends on the secret.)
  const bool v4 = key.source.size() == 4;
  const int bits = v4 ? v4_bits_ : v6_bits_;
  uint64_t net_hi = 0, net_lo = 0;
  if (v4) {
    net_hi = loadBig32(key.source.data()) & maskOf(bits, 32);
  } else {
    net_hi = loadBig64(key.source.data()) & maskOf(bits, 64);
    net_lo = loadBig64(key.source.data() + 8) & maskOf(bits - 64, 64);
  }
  const uint64_t kind = uint64_t{static_cast<uint8_t>(key.cls)} << 56 | uint64_t{v4} << 48 |
                        (key.cls == ReplyClass::kAnswer ? uint64_t{key.qtype} << 32 : 0);
  uint64_t hash =
      base::HashBytes({reinterpret_cast<const char*>(key.subject.data()), key.subject.size()});
  hash = base::hash_detail::Mix(hash ^ secret_ ^ kind ^ net_hi, kMixA);
  hash = base::hash_detail::Mix(hash ^ net_lo, kMixB);

  const RRLVerdict verdict = table_.Account(hash, rate, now_us);
  if (verdict == RRLVerdict::kPass) return RateLimited::kNo;
  RateLimited result;
  if (log_only_) {
    would_limit_.Increment();
    result = RateLimited::kWouldLimit;
  } else if (verdict == RRLVerdict::kSlip) {
    slipped_.Increment();
    result = RateLimited::kSlip;
  } else {
    dropped_.Increment();
    result = RateLimited::kDrop;
  }
  uint8_t network[16];
  storeBig64(network, net_hi);
  storeBig64(network + 8, net_lo);
  logLimited(key.cls, {v4 ? network + 4 : network, v4 ? size_t{4} : size_t{16}}, bits, now_us);
  return result;
}

void RateLimiter::logLimited(ReplyClass cls, std::span<const uint8_t> network, int bits,
                             uint64_t now_us) {
  uint8_t buf[8 + 16];
  std::memcpy(buf, &secret_, 8);
  std::memcpy(buf + 8, network.data(), network.size());
  const uint64_t hash = base::HashBytes({reinterpret_cast<const char*>(buf), 8 + network.size()});
  // The network's mark (the top half of its hash) and the second, 1 upwards.
  const uint64_t mark = (hash & 0xFFFFFFFF00000000) | ((now_us / kSecondUs + 1) & 0xFFFFFFFF);
  std::atomic<uint64_t>& slot = logged_[hash & (kLogSlots - 1)];
  uint64_t seen = slot.load(std::memory_order_relaxed);
  if (seen == mark) return;
  // A worker that loses the exchange leaves the line to the one that won it.
  if (!slot.compare_exchange_strong(seen, mark, std::memory_order_relaxed)) return;
  uint64_t suppressed = 0;
  if (!log_limit_.Allow(std::chrono::steady_clock::now(), suppressed)) return;
  const RRLRate& rate = cls == ReplyClass::kAnswer ? answers_ : errors_;
  std::string_view what = "are truncated or dropped";
  if (log_only_) {
    what = "would be limited (LogOnly: answered)";
  } else if (rate.slip == 0) {
    what = "are dropped";
  } else if (rate.slip == 1) {
    what = "are truncated";
  }
  applog::WriteLimited(__FILE__, __LINE__,
                       fmt::format("rate limiting {}/{}: {} above {} a second {}",
                                   geo::ToString(geo::IPFromBytes(network)), bits, classText(cls),
                                   kSecondUs / rate.cost_us, what),
                       suppressed);
}

}  // namespace server
