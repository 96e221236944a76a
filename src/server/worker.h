// The scratch memory one listener thread reuses for every query it serves.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>

#include "base/arena.h"
#include "server/handler.h"

namespace server {

struct WorkerScratch {
  // Enough for a parsed request and a full-size reply; a query that needs more
  // falls back to the heap.
  static constexpr size_t kArenaBytes = 256 * 1024;

  WorkerScratch() : arena(kArenaBytes), request(std::make_unique<Request>()) {}

  base::Arena arena;
  std::unique_ptr<Request> request;
};

}  // namespace server
