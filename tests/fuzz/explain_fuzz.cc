// The /explain request target on arbitrary bytes: its query string, then the question
// made of its parameters (both read untrusted input from the status interface).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http.h"
#include "server/explain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  auto query = http::ParseExplainQuery(target);
  if (!query.ok()) return 0;
  auto req = server::ParseExplainRequest(query->name, query->type, query->client, query->resolver,
                                         query->seed);
  if (!req.ok()) return 0;
  // A question that parsed is a name on the wire and a subnet within its address.
  if (req->name.empty() || req->name.size() > dns::kMaxNameLength) __builtin_trap();
  if (req->subnet && (req->subnet_bits < 0 || req->subnet_bits > req->subnet->BitLen())) {
    __builtin_trap();
  }
  return 0;
}
