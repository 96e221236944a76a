// Arena: scratch memory for one unit of work (a query), given back all at once.
//
// Allocation bumps a pointer through one block kept for the arena's life; a unit
// that needs more gets further blocks from the heap, which Reset frees. Deallocation
// does nothing. Unlike std::pmr::monotonic_buffer_resource, Reset keeps the first block
// and the allocation path is a few instructions, which matters on a path that
// allocates a handful of times per query. Not thread-safe: one arena per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>

namespace base {

class Arena final : public std::pmr::memory_resource {
 public:
  static constexpr size_t kDefaultSize = 64 * 1024;

  explicit Arena(size_t size = kDefaultSize);
  ~Arena() override;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Gives back everything allocated so far; the first block stays.
  void Reset() {
    if (extra_ != nullptr) FreeExtra();
    cur_ = first_.get();
    end_ = cur_ + size_;
  }

  // Bytes left in the current block (for tests).
  size_t Available() const { return static_cast<size_t>(end_ - cur_); }

 private:
  struct Extra {
    Extra* next;
  };

  void* do_allocate(size_t bytes, size_t align) override {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~uintptr_t{align - 1};
    const uintptr_t end = reinterpret_cast<uintptr_t>(end_);
    if (at <= end && bytes <= end - at) {
      cur_ = reinterpret_cast<std::byte*>(at + bytes);
      return reinterpret_cast<void*>(at);
    }
    return AllocateSlow(bytes, align);
  }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  void* AllocateSlow(size_t bytes, size_t align);
  void FreeExtra();

  const size_t size_;
  std::unique_ptr<std::byte[]> first_;
  std::byte* cur_;
  std::byte* end_;
  Extra* extra_ = nullptr;  // heap blocks after the first, newest first
};

}  // namespace base
