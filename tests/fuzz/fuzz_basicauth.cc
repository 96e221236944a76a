// The Authorization header parser on arbitrary bytes (it reads untrusted network input).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  auto creds = http::ParseBasicAuth(header);
  if (creds && !http::CheckBasicAuth(header, creds->user, creds->password)) __builtin_trap();
  return 0;
}
