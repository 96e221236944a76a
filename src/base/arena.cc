/*
 * Sets up the arena's first block, chains heap blocks when the current one runs out, and frees
 * that chain.
 */
#include "base/arena.h"

#include <algorithm>
#include <new>

namespace base {

Arena::Arena(size_t size)
    : size_(std::max<size_t>(size, 64)),
      first_(new std::byte[size_]),
      cur_(first_.get()),
      end_(cur_ + size_) {}

Arena::~Arena() { FreeExtra(); }

void* Arena::AllocateSlow(size_t bytes, size_t align) {
  // A block of at least the arena's size, with room for its link and the alignment.
  const size_t header =
      (sizeof(Extra) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  // Keeps the sum below from wrapping round.
  if (bytes > SIZE_MAX / 2 || align > SIZE_MAX / 4) throw std::bad_alloc();
  // The full align covers the worst padding, so the retry below fits.
  const size_t need = header + bytes + align;
  const size_t block = std::max(need, size_);
  auto* mem = static_cast<std::byte*>(::operator new(block));
  auto* e = reinterpret_cast<Extra*>(mem);
  e->next = extra_;
  extra_ = e;
  // Space left in the previous block is given up.
  cur_ = mem + header;
  end_ = mem + block;
  return do_allocate(bytes, align);
}

void Arena::FreeExtra() {
  while (extra_ != nullptr) {
    // The link lies inside the block about to be freed.
    Extra* next = extra_->next;
    ::operator delete(extra_);
    extra_ = next;
  }
}

}  // namespace base
