// Pieces shared by the UDP and TCP listeners.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "fleet/fleet.h"
#include "server/listener.h"
#include "server/net_addr.h"

namespace server {

// A socket of `type` bound to `addr` (listening for SOCK_STREAM), close-on-exec;
// dual-stack when the address is the IPv6 wildcard.
base::Result<int> BindSocket(const ListenAddr& addr, int type, bool reuseport);

std::unique_ptr<Listener> NewUdpListener(std::string address, Handler& handler,
                                         fleet::Heartbeats* beats);
std::unique_ptr<Listener> NewTcpListener(std::string address, Handler& handler,
                                         fleet::Heartbeats* beats);

}  // namespace server
