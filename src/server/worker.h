// The scratch memory one listener thread reuses for every query it serves.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>

#include "server/handler.h"

namespace server {

struct WorkerScratch {
  // Enough for a parsed request and a full-size reply; a query that needs more
  // falls back to the heap.
  static constexpr size_t kArenaBytes = 256 * 1024;

  WorkerScratch()
      : arena_buf(new std::byte[kArenaBytes]),
        arena(arena_buf.get(), kArenaBytes, std::pmr::new_delete_resource()),
        request(std::make_unique<Request>()) {}

  std::unique_ptr<std::byte[]> arena_buf;
  std::pmr::monotonic_buffer_resource arena;
  std::unique_ptr<Request> request;
};

}  // namespace server
