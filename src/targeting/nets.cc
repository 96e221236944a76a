#include "targeting/nets.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "applog/log.h"
#include "base/hash.h"
#include "targeting/variant.h"

namespace targeting {

namespace {

using u128 = unsigned __int128;

// A range's value: the entry's name index (24 bits) and prefix length (8 bits), or one of
// the two marks below. Names are counted against kMaxNames so that no name index
// reaches the marks.
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
// The IPv6 range of the IPv4-mapped addresses (::ffff:0:0/96), which are looked up in
// the IPv4 table: a range of its own so that no IPv6 scope reaches over it.
constexpr uint32_t kMapped = 0xFFFFFFFE;
constexpr size_t kMaxNames = 0xFFFFFF;

// Bits of an address that pick its slot in a table's first-level index: about as many
// slots as ranges (so a slot holds one or two ranges where addresses are spread), between
// these bounds. 2^20 slots cost 4 MiB, beside the ranges of a big map.
constexpr int kMinIndexBits = 8;
constexpr int kMaxIndexBits = 20;

template <typename K>
constexpr int kKeyBits = static_cast<int>(sizeof(K) * 8);

int leadingZeros(uint32_t v) { return __builtin_clz(v); }
int leadingZeros(u128 v) {
  const auto hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return __builtin_clzll(hi);
  return 64 + __builtin_clzll(static_cast<uint64_t>(v));
}

// The host part of a network of `prefix` bits: all ones below the prefix.
template <typename K>
K hostMask(int prefix) {
  if (prefix >= kKeyBits<K>) return 0;
  return static_cast<K>(~K{0}) >> prefix;
}

uint32_t key4(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
u128 key6(const uint8_t* b) {
  u128 k = 0;
  for (int i = 0; i < 16; ++i) k = (k << 8) | b[i];
  return k;
}

}  // namespace

// One address family: disjoint ranges covering the whole address space, by start.
template <typename K>
struct Table {
  std::vector<K> starts;         // ascending; starts[0] is 0
  std::vector<uint32_t> values;  // per range
  // index[s]: how many ranges start below slot s's first address (s << shift); the last
  // is the number of ranges.
  std::vector<uint32_t> index;
  int shift = kKeyBits<K> - kMinIndexBits;  // address bits below the slot's

  // The range of `c` (its value) and the widest network around `c` within that range.
  std::pair<uint32_t, int> Find(K c) const noexcept {
    const size_t slot = static_cast<size_t>(c >> shift);
    // The ranges starting at or below c and above the slot's first address lie in
    // [index[slot], index[slot + 1]); the one holding c is the last that starts at or
    // below c (range 0 starts at 0, so there is one).
    const K* first = starts.data() + index[slot];
    const K* last = starts.data() + index[slot + 1];
    const size_t i = static_cast<size_t>(std::upper_bound(first, last, c) - starts.data()) - 1;
    // The network of c that reaches neither the address before the range nor the one
    // after it: one bit longer than what c shares with either.
    int scope = 0;
    if (i > 0) scope = leadingZeros(static_cast<K>(c ^ (starts[i] - 1))) + 1;
    if (i + 1 < starts.size()) {
      scope = std::max(scope, leadingZeros(static_cast<K>(c ^ starts[i + 1])) + 1);
    }
    return {values[i], scope};
  }

  size_t Bytes() const {
    return starts.capacity() * sizeof(K) + values.capacity() * sizeof(uint32_t) +
           index.capacity() * sizeof(uint32_t);
  }
};

struct NetsMap::Tables {
  Table<uint32_t> v4;
  Table<u128> v6;
  std::vector<std::string> names;  // by name index
};

namespace {

// One entry of the file, before the table is made.
template <typename K>
struct Raw {
  K start;
  uint32_t value;  // name index << 8 | prefix, or kMapped
  uint32_t line;
  uint8_t prefix;
};

// Flattens `raw` (sorted by start, then prefix, no two alike) into disjoint ranges, each
// with the value of the longest entry that holds it, or kNoEntry.
template <typename K>
void flatten(const std::vector<Raw<K>>& raw, Table<K>& t) {
  struct Open {
    K end;
    uint32_t value;
  };
  std::vector<Open> open;  // the entries that hold `pos`, outermost first
  K pos = 0;               // the first address not yet in a range
  bool done = false;       // the ranges reach the top of the address space
  const K top = static_cast<K>(~K{0});
  const auto emit = [&](uint32_t value) {
    t.starts.push_back(pos);
    t.values.push_back(value);
  };
  const auto close = [&] {
    const Open o = open.back();
    open.pop_back();
    if (done || pos > o.end) return;  // nested entries covered the rest of it
    emit(o.value);
    if (o.end == top) {
      done = true;
    } else {
      pos = o.end + 1;
    }
  };
  t.starts.reserve(raw.size() * 2 + 1);
  t.values.reserve(raw.size() * 2 + 1);
  for (const Raw<K>& r : raw) {
    while (!open.empty() && open.back().end < r.start) close();
    if (pos < r.start) emit(open.empty() ? kNoEntry : open.back().value);
    pos = r.start;
    open.push_back({static_cast<K>(r.start | hostMask<K>(r.prefix)), r.value});
  }
  while (!open.empty()) close();
  if (!done) emit(kNoEntry);
  t.starts.shrink_to_fit();
  t.values.shrink_to_fit();

  const int bits =
      std::clamp(static_cast<int>(std::bit_width(t.starts.size())), kMinIndexBits, kMaxIndexBits);
  const size_t slots = size_t{1} << bits;
  t.shift = kKeyBits<K> - bits;
  t.index.assign(slots + 1, 0);
  size_t i = 0;
  for (size_t slot = 0; slot < slots; ++slot) {
    const K first = static_cast<K>(static_cast<K>(slot) << t.shift);
    while (i < t.starts.size() && t.starts[i] < first) ++i;
    t.index[slot] = static_cast<uint32_t>(i);
  }
  t.index[slots] = static_cast<uint32_t>(t.starts.size());
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The prefix length of "/24": decimal, no sign, no leading zero; -1 when it does not read.
int parsePrefix(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return -1;
  int n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

bool IsNetName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string NetNameProblem(std::string_view name) {
  if (!IsNetName(name)) return "is not 1 to 63 of a-z, 0-9 and '-'";
  switch (Classify(name).kind) {
    case SuffixKind::kNone:
      return {};
    case SuffixKind::kContinent:
      return "is a continent";
    case SuffixKind::kCountry:
      return "is a country code";
    case SuffixKind::kRegionGroup:
      return "is a region group";
    case SuffixKind::kRegion:
      return "is a region";
    case SuffixKind::kASN:
      return "is an autonomous system";
    case SuffixKind::kIP:
    case SuffixKind::kNet:
      break;
  }
  return "is an address";
}

// Collects a file's entries line by line, then makes the map.
struct NetsMap::Builder {
  Builder(std::string_view f, int64_t max) : file(f), max_entries(max) {}

  std::string_view file;
  int64_t max_entries;
  std::vector<Raw<uint32_t>> v4;
  std::vector<Raw<u128>> v6;
  std::unordered_map<std::string, uint32_t, base::StringHash, std::equal_to<>> name_index;
  std::vector<std::string> names;
  std::vector<base::Error> errors;
  size_t more_errors = 0;
  bool full = false;  // more entries than max_entries: the rest is not read

  void Fail(uint32_t line, std::string_view what) {
    if (errors.size() < kMaxNetsErrors) {
      errors.push_back(base::Errorf("{}:{}: {}", file, line, what));
    } else {
      ++more_errors;
    }
  }

  void Line(std::string_view text, uint32_t line) {
    if (full) return;
    if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
      text = text.substr(0, hash);
    }
    std::string_view fields[3];
    size_t n = 0;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && isBlank(text[i])) ++i;
      if (i == text.size()) break;
      size_t j = i;
      while (j < text.size() && !isBlank(text[j])) ++j;
      if (n < 3) fields[n] = text.substr(i, j - i);
      ++n;
      i = j;
    }
    if (n == 0) return;
    if (n != 2) {
      Fail(line, fmt::format("want a network and a name, found {} field{}", n, n == 1 ? "" : "s"));
      return;
    }
    const std::string_view cidr = fields[0], name = fields[1];
    const size_t slash = cidr.find('/');
    const geo::IP ip = geo::ParseIP(cidr.substr(0, slash));
    if (!ip.valid) {
      Fail(line, fmt::format("'{}' is not an IP address", cidr.substr(0, slash)));
      return;
    }
    int prefix = ip.BitLen();
    if (slash != std::string_view::npos) {
      prefix = parsePrefix(cidr.substr(slash + 1));
      if (prefix < 0 || prefix > ip.BitLen()) {
        Fail(line, fmt::format("'{}' has no prefix length of 0 to {}", cidr, ip.BitLen()));
        return;
      }
    }
    if (ip.Is4In6()) {
      Fail(line, fmt::format("'{}' is an IPv4-mapped network: write it as IPv4", cidr));
      return;
    }
    if (!(ip.Masked(prefix) == ip)) {
      Fail(line, fmt::format("'{}' has host bits set (the network is {}/{})", cidr,
                             geo::ToString(ip.Masked(prefix)), prefix));
      return;
    }
    // A name seen before passed its check then; a file names few sites many times.
    auto it = name_index.find(name);
    if (it == name_index.end()) {
      if (const std::string why = NetNameProblem(name); !why.empty()) {
        Fail(line, fmt::format("name '{}' {}", name, why));
        return;
      }
      if (names.size() >= kMaxNames) {
        Fail(line, "too many names");
        full = true;
        return;
      }
    }
    if (static_cast<int64_t>(v4.size() + v6.size()) >= max_entries) {
      Fail(line, fmt::format("more than {} entries ([Targeting] MaxEntries)", max_entries));
      full = true;
      return;
    }
    if (it == name_index.end()) {
      it = name_index.emplace(std::string(name), static_cast<uint32_t>(names.size())).first;
      names.emplace_back(name);
    }
    const uint32_t value = (it->second << 8) | static_cast<uint32_t>(prefix);
    const auto p = static_cast<uint8_t>(prefix);
    if (ip.Is4()) {
      v4.push_back({key4(ip.bytes), value, line, p});
    } else {
      v6.push_back({key6(ip.bytes), value, line, p});
    }
  }

  // Sorts `raw` and reports each network listed more than once.
  template <typename K>
  void sortEntries(std::vector<Raw<K>>& raw, bool v6_family) {
    std::sort(raw.begin(), raw.end(), [](const Raw<K>& a, const Raw<K>& b) {
      if (a.start != b.start) return a.start < b.start;
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return a.line < b.line;
    });
    for (size_t i = 1; i < raw.size(); ++i) {
      if (raw[i].start != raw[i - 1].start || raw[i].prefix != raw[i - 1].prefix) continue;
      if (raw[i].value == kMapped || raw[i - 1].value == kMapped) continue;
      uint8_t bytes[16];
      K k = raw[i].start;
      const int len = v6_family ? 16 : 4;
      for (int b = len - 1; b >= 0; --b) {
        bytes[b] = static_cast<uint8_t>(k & 0xFF);
        k = static_cast<K>(k >> 8);
      }
      const geo::IP ip =
          geo::IPFromBytes(std::span<const uint8_t>(bytes, static_cast<size_t>(len)));
      Fail(raw[i].line, fmt::format("{}/{} is listed again (first on line {})", geo::ToString(ip),
                                    raw[i].prefix, raw[i - 1].line));
    }
  }

  base::Result<NetsMap> Finish() {
    const size_t n4 = v4.size(), n6 = v6.size();
    // The IPv4-mapped range (::ffff:0:0/96), which file entries never fall in.
    v6.push_back({static_cast<u128>(0xFFFF) << 32, kMapped, 0, 96});
    sortEntries(v4, false);
    sortEntries(v6, true);
    if (!errors.empty()) {
      if (more_errors > 0) errors.push_back(base::Errorf("and {} more errors", more_errors));
      return base::Error::Join(std::move(errors));
    }
    NetsMap m;
    flatten(v4, m.t_->v4);
    flatten(v6, m.t_->v6);
    std::vector<Raw<uint32_t>>().swap(v4);
    std::vector<Raw<u128>>().swap(v6);
    m.v4_entries_ = n4;
    m.v6_entries_ = n6;
    m.sorted_names_ = names;
    std::sort(m.sorted_names_.begin(), m.sorted_names_.end());
    m.t_->names = std::move(names);
    return m;
  }
};

NetsMap::NetsMap() : t_(std::make_unique<Tables>()) {
  Builder b("", 0);
  b.v6.push_back({static_cast<u128>(0xFFFF) << 32, kMapped, 0, 96});
  flatten(b.v4, t_->v4);
  flatten(b.v6, t_->v6);
}
NetsMap::NetsMap(NetsMap&&) noexcept = default;
NetsMap& NetsMap::operator=(NetsMap&&) noexcept = default;
NetsMap::~NetsMap() = default;

base::Result<NetsMap> NetsMap::Parse(std::string_view text, std::string_view file,
                                     int64_t max_entries) {
  Builder b(file, max_entries);
  uint32_t line = 0;
  size_t start = 0;
  while (start < text.size()) {
    ++line;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    b.Line(text.substr(start, end - start), line);
    start = end + 1;
  }
  return b.Finish();
}

base::Result<NetsMap> NetsMap::ReadFile(const std::string& path, int64_t max_entries) {
  // Non-blocking open: a FIFO in the file's place must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errorf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("{} is not a regular file", path);

  Builder b(path, max_entries);
  std::string line;
  line.reserve(kMaxNetsLineBytes);
  bool too_long = false;  // the current line passed kMaxNetsLineBytes
  uint32_t number = 1;
  char buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read {}: {}", path, std::strerror(errno));
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(got));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!too_long && line.size() + part.size() > kMaxNetsLineBytes) {
        too_long = true;
        b.Fail(number, fmt::format("line longer than {} bytes", kMaxNetsLineBytes));
      }
      if (!too_long) line.append(part);
      if (nl == std::string_view::npos) break;
      if (!too_long) b.Line(line, number);
      line.clear();
      too_long = false;
      ++number;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!too_long && !line.empty()) b.Line(line, number);
  return b.Finish();
}

NetMatch NetsMap::Lookup(const geo::IP& ip) const noexcept {
  NetMatch m;
  if (!ip.valid) return m;
  uint32_t value;
  if (ip.is_v4 || ip.Is4In6()) {
    const auto [v, scope] = t_->v4.Find(key4(ip.is_v4 ? ip.bytes : ip.bytes + 12));
    value = v;
    m.scope = ip.is_v4 ? scope : scope + 96;
  } else {
    const auto [v, scope] = t_->v6.Find(key6(ip.bytes));
    value = v;
    m.scope = scope;
  }
  if (value >= kMapped) return m;
  m.name = t_->names[value >> 8];
  m.prefix = static_cast<int>(value & 0xFF) + (ip.is_v4 || !ip.Is4In6() ? 0 : 96);
  return m;
}

size_t NetsMap::MemoryBytes() const {
  size_t n = sizeof(*this) + sizeof(Tables) + t_->v4.Bytes() + t_->v6.Bytes();
  for (const std::vector<std::string>* names :
       {static_cast<const std::vector<std::string>*>(&t_->names), &sorted_names_}) {
    n += names->capacity() * sizeof(std::string);
    for (const std::string& s : *names) {
      if (s.capacity() > 15) n += s.capacity() + 1;
    }
  }
  return n;
}

Nets::Nets(std::string path, int64_t max_entries)
    : path_(std::move(path)), max_entries_(max_entries) {
  status_.file = path_;
}

base::Error Nets::Check() {
  struct stat st {};
  base::FileStamp stamp{};  // all zero: no file
  if (::stat(path_.c_str(), &st) == 0) stamp = base::FileStamp::Of(st);
  if (seen_ && *seen_ == stamp) return {};
  seen_ = stamp;
  const auto started = std::chrono::steady_clock::now();
  base::Result<NetsMap> m = NetsMap::ReadFile(path_, max_entries_);
  if (!m.ok()) {
    {
      std::lock_guard lock(mu_);
      ++status_.load_errors;
      status_.last_error = m.error().Message();
    }
    LOGF("nets file {} not loaded, the map in force stays: {}", path_, m.error());
    ::malloc_trim(0);  // what the refused file's entries took
    return m.error();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  const size_t entries = m->Entries();
  LOGF("nets file {}: {} entries ({} IPv4, {} IPv6), {} names, read in {} ms, {:.1f} MiB", path_,
       entries, m->EntriesV4(), m->EntriesV6(), m->Names().size(), ms,
       static_cast<double>(m->MemoryBytes()) / (1 << 20));
  map_.Publish(std::make_shared<const NetsMap>(std::move(m).value()));
  // The reader's lists of entries are gone: give their pages back rather than keep a
  // second map's worth of free heap for the life of the process.
  ::malloc_trim(0);
  std::lock_guard lock(mu_);
  status_.loaded = true;
  status_.entries = entries;
  status_.loaded_at = std::chrono::system_clock::now();
  status_.last_error.clear();
  return {};
}

void Nets::Watch(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    (void)Check();
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, period, [] { return false; });
  }
}

NetsStatus Nets::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace targeting
