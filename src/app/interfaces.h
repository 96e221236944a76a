// Listen addresses from the -interface and -port options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "monitor/server_info.h"

namespace app {

// The listen addresses for -interface (comma-separated elements "host", "host:port",
// "[host]:port", "[host]" or a bare IPv6 address) and -port (used where an element has
// none): "host:port" or "[host]:port", without duplicates, in order of first appearance.
// Fills info.ID and info.IP, when empty, with the first host that is not "127.0.0.1".
// An element that cannot be parsed is an error "Could not parse ELEMENT: WHY".
base::Result<std::vector<std::string>> getInterfaces(std::string_view interface,
                                                     std::string_view port,
                                                     monitor::ServerInfo& info);

// The addresses of this host's interfaces that are loopback or global unicast, in the
// order the system lists them (interface by interface), separated by "," (the value
// that -interface "*" stands for).
std::string HostInterfaceAddresses();

}  // namespace app
