/*
 * Holds a peer's or listener's socket address as raw sockaddr bytes and reads it back by family,
 * and turns listen text into an address to bind. The IP, port and text forms are worked out from
 * the stored bytes at each call, and an IPv4 peer seen through an IPv6 socket counts as IPv4. The
 * network name is kept as a view, so its text must outlive the address.
 */
#include "server/net_addr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "base/error.h"

namespace server {

namespace {

bool IsV4Mapped(const sockaddr_in6& sin6) { return IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr); }

}  // namespace

NetAddr::NetAddr(std::string_view network, const sockaddr* sa, socklen_t len) : network_(network) {
  // On a null or badly sized input the storage keeps its zeroed initial state, so the address is
  // not valid.
  if (sa == nullptr || len <= 0 || static_cast<size_t>(len) > sizeof(ss_)) return;
  std::memcpy(&ss_, sa, static_cast<size_t>(len));
  len_ = len;
}

void NetAddr::Assign(std::string_view network, const sockaddr* sa, socklen_t len) {
  network_ = network;
  if (sa == nullptr || len <= 0 || static_cast<size_t>(len) > sizeof(ss_)) {
    // Resetting the family is enough: the accessors test it first, so the old address bytes left
    // behind are not read.
    ss_.ss_family = AF_UNSPEC;
    len_ = 0;
    return;
  }
  std::memcpy(&ss_, sa, static_cast<size_t>(len));
  len_ = len;
}

bool NetAddr::Is4() const {
  if (family() == AF_INET) return true;
  if (family() == AF_INET6) return IsV4Mapped(reinterpret_cast<const sockaddr_in6&>(ss_));
  return false;
}

// The span points into this object, so it must not outlive it or be kept across an Assign.
std::span<const uint8_t> NetAddr::IP() const {
  if (family() == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss_);
    return {reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4};
  }
  if (family() == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss_);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin6.sin6_addr);
    if (IsV4Mapped(sin6)) return {b + 12, 4};
    return {b, 16};
  }
  return {};
}

uint16_t NetAddr::Port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss_).sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss_).sin6_port);
  return 0;
}

std::string NetAddr::IPString() const {
  auto ip = IP();
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof(buf));
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
  }
  return buf;
}

std::string NetAddr::String() const {
  if (!Valid()) return "<nil>";
  std::string ip = IPString();
  std::string port = std::to_string(Port());
  if (Is4()) return ip + ":" + port;
  return "[" + ip + "]:" + port;
}

base::Result<ListenAddr> ResolveListenAddr(std::string_view address) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return base::Errorf("address {}: missing port in address", address);
    }
    // For "[::1]:53" the bracket closes at 4: the host is the 3 characters from 1, the port starts
    // at 6.
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return base::Errorf("address {}: missing port in address", address);
    }
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    // An unbracketed "::1:53" splits at its last colon, leaving "::1" as host, which is refused.
    if (host.find(':') != std::string::npos) {
      return base::Errorf("address {}: too many colons in address", address);
    }
  }
  ListenAddr out;
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_DGRAM;
  if (host.empty()) {
    // Every address: IPv6 wildcard (dual-stack) when the system has IPv6.
    hints.ai_family = AF_INET6;
    out.wildcard = true;
  } else {
    hints.ai_family = AF_UNSPEC;
  }
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // Without a usable IPv6 wildcard, the IPv4 one is tried; `wildcard` stays true.
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::Errorf("address {}: {}", address, gai_strerror(rc));
  // Only the first result is used, copied out before the list is freed.
  std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

}  // namespace server
