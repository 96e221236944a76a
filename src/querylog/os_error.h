// Texts of failed system calls: the operation, the path and the system's reason
// ("open /var/log/q.log: permission denied").
#pragma once

#include <string>
#include <string_view>

namespace querylog {

// "<op> <path>: <base::ErrnoText(err)>".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace querylog
