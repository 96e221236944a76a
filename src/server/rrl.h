// Response rate limiting: how many UDP replies one source network gets of one kind of
// reply, so that a flood of queries carrying a victim's address cannot turn the server's
// answers against the victim.
//
// Buckets. A bucket is a source network (the socket peer's address cut to [RRL]
// IPv4Prefix or IPv6Prefix bits; never a client-subnet address, which the sender writes
// as it likes) and a reply class: the query name and type for answers and NODATA, the
// zone for NXDOMAIN and the other errors, the network alone for REFUSED. A bucket is a
// token bucket kept as one time, the moment up to which its replies are paid for (the
// generic cell rate algorithm): a reply costs 1/rate of a second, and a bucket paid up to
// no later than one second from now may answer, so a quiet source gets `rate` replies at
// once and then `rate` a second. A reply past that is limited, and limited replies add
// to the debt too, up to Window seconds, so that a source which keeps asking above the
// rate gets nothing until it has been quiet for about Window seconds. Every Slip-th
// limited reply goes out empty with TC set (a slip), so that a real resolver whose
// address was borrowed retries over TCP, which is never limited; the others are dropped.
//
// Table. TableSize buckets of one 64-bit word each (a tag, a slip count and the paid-up
// time), in groups of eight on one cache line; a key's hash picks the group and the tag
// names the key in it. A key not found takes an empty slot, else the one idle the
// longest. Every update is one compare-and-swap of the word: no lock, a lost race is
// tried again, and no update is lost, so one source gets its rate whatever the number of
// workers (two workers adding the same new key at the same moment may make two buckets,
// which at worst doubles that key's rate until one is pushed out). The hash is keyed with
// a random secret, so a sender cannot choose keys that land in a victim's group.
//
// Cost per UDP reply: the key's hash (the name's bytes), a read of the coarse monotonic
// clock (no system call), one cache line and one compare-and-swap; nothing allocated.
// Limited replies count in waypost_rrl_actions_total and give a process log line at most
// once a second per source network.
//
// Threading: Check and Account are safe for concurrent use from every worker.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "appconfig/config.h"
#include "applog/rate_limit.h"
#include "server/answer.h"

namespace server {

// What the table decided for one reply.
enum class RRLVerdict : uint8_t { kPass, kSlip, kDrop };

// One rate of the table, in the units of its arithmetic.
struct RRLRate {
  uint64_t cost_us = 0;       // what one reply costs: 1/rate of a second; 0: not limited
  uint64_t max_ahead_us = 0;  // how far past now a bucket may be paid up: 1 s + Window
  uint8_t slip = 0;           // every slip-th limited reply slips; 0: none
  // `per_second` replies a second (0: not limited), `window_seconds` of debt, `slip`.
  static RRLRate Of(int64_t per_second, int64_t window_seconds, int64_t slip);
};

// The buckets, with the clock handed in.
class RRLTable {
 public:
  // Room for `entries` buckets (rounded up to whole groups of eight).
  explicit RRLTable(size_t entries);
  RRLTable(const RRLTable&) = delete;
  RRLTable& operator=(const RRLTable&) = delete;

  // Accounts one reply of the bucket with hash `key` at `now_us` (microseconds of a
  // monotonic clock): kPass, or the limited reply's fate. Safe for concurrent use.
  RRLVerdict Account(uint64_t key, const RRLRate& rate, uint64_t now_us);

  size_t Entries() const { return groups_ * kSlots; }

  static constexpr size_t kSlots = 8;  // one cache line of 64-bit words

 private:
  struct alignas(64) Group {
    std::atomic<uint64_t> slot[kSlots];
  };
  std::unique_ptr<Group[]> table_;
  size_t groups_;
};

// The class of a reply, which picks its rate and what its bucket is keyed by.
enum class ReplyClass : uint8_t { kAnswer, kError, kRefused };

// What a reply's bucket is made of.
struct RRLKey {
  ReplyClass cls = ReplyClass::kAnswer;
  // The socket peer's address: 4 bytes (IPv4, also v4-mapped) or 16.
  std::span<const uint8_t> source;
  // Answers: the lower-case question name (wire form); errors: the zone's name; REFUSED:
  // nothing.
  std::span<const uint8_t> subject;
  uint16_t qtype = 0;  // answers only
};

class RateLimiter {
 public:
  // From the [RRL] section of `cfg`, which CheckConfig accepted; the metric is made in
  // `reg`. `secret` keys the hash.
  RateLimiter(const appconfig::AppConfig& cfg, prometheus::Registry& reg, uint64_t secret);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether the UDP reply described by `key` goes out (kNo), goes out empty with TC
  // (kSlip), is not sent (kDrop), or goes out but would have been limited (kWouldLimit,
  // LogOnly). `now_us` as RRLTable::Account takes it.
  RateLimited Check(const RRLKey& key, uint64_t now_us);
  // The same at the limiter's clock: NowMicros, unless a test set another.
  RateLimited Check(const RRLKey& key) { return Check(key, clock_()); }

  // The coarse monotonic clock in microseconds.
  static uint64_t NowMicros();
  // For tests: the clock Check reads. Set before queries are served.
  void SetClockForTest(uint64_t (*clock)()) { clock_ = clock; }

 private:
  bool exempt(std::span<const uint8_t> source) const;
  void logLimited(ReplyClass cls, std::span<const uint8_t> network, int bits, uint64_t now_us);

  RRLRate answers_, errors_;
  int v4_bits_, v6_bits_;
  bool log_only_;
  std::vector<appconfig::Network> exempt_;
  uint64_t secret_;
  uint64_t (*clock_)() = &NowMicros;
  RRLTable table_;
  prometheus::Family<prometheus::Counter>& actions_;
  prometheus::Counter& slipped_;
  prometheus::Counter& dropped_;
  prometheus::Counter& would_limit_;
  // The second each source network was last logged in, by a hash of the network: a line
  // at most once a second per network (two networks sharing a slot may log more often).
  static constexpr size_t kLogSlots = 1024;
  std::unique_ptr<std::atomic<uint64_t>[]> logged_;
  // However many networks are limited, at most one line every 10 ms in all.
  applog::RateLimit log_limit_{std::chrono::milliseconds(10)};
};

}  // namespace server
