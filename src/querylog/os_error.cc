/*
 * Builds an error text from operation, path and errno value, in the form "stat /x: reason".
 */
#include "querylog/os_error.h"

#include "base/strings.h"

namespace querylog {

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += base::ErrnoText(err);
  return out;
}

}  // namespace querylog
