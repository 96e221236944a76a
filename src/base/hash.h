// A fast hash for short strings (names and labels looked up on every query).
//
// Reads the bytes eight at a time and mixes them with multiplications; a few
// instructions for a label instead of a call into std::hash's byte loop. Not a
// defence against chosen collisions: use it for tables whose keys come from
// configuration (zones, labels), which queries only look up and never add to.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace base {

namespace hash_detail {
inline uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}
inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace hash_detail

inline uint64_t HashBytes(std::string_view s) {
  using namespace hash_detail;
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                     k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = k0 ^ n;
  while (n > 8) {
    h = Mix(h ^ Load64(p), k1);
    p += 8;
    n -= 8;
  }
  // The last 1 to 8 bytes, read as two (possibly overlapping) pieces.
  uint64_t a = 0, b = 0;
  if (n >= 4) {
    a = Load32(p);
    b = Load32(p + n - 4);
  } else if (n > 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    a = (uint64_t{u[0]} << 16) | (uint64_t{u[n >> 1]} << 8) | u[n - 1];
  }
  return Mix(h ^ a ^ (b << 32), k2);
}

// Transparent hash for unordered containers keyed by std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return HashBytes(s); }
};

}  // namespace base
