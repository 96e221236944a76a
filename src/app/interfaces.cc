/*
 * Turns the comma-separated listen option into address strings, and lists the host's own addresses
 * in that same form so the list can be passed back in as the option. Each element is split into
 * host and port, then rebuilt with the default port and any brackets it needs. The first bad
 * element ends the call with an error, though info may already hold a host from an earlier one.
 */
#include "app/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "targeting/geo/ip.h"

namespace app {

namespace {

// The host carries no enclosing brackets. An empty port means the element gave none, and the
// caller puts in the default.
struct HostPort {
  std::string host, port;
};

// Splits one -interface element.
base::Result<HostPort> SplitElement(std::string_view e) {
  if (!e.empty() && e.front() == '[') {
    size_t close = e.find(']');
    if (close == std::string_view::npos) {
      return base::Errorf("address {}: missing ']' in address", e);
    }
    // For "[::1]:53" the bracket closes at index 4, so the host is the three characters "::1" and
    // the port starts at index 6.
    std::string host(e.substr(1, close - 1));
    if (host.find_first_of("[]") != std::string::npos) {
      return base::Errorf("address {}: unexpected '[' in address", e);
    }
    if (close + 1 == e.size()) return HostPort{host, ""};  // "[::1]": a host alone
    if (e[close + 1] != ':') return base::Errorf("address {}: missing port in address", e);
    // For "[::1]:" this starts exactly at the end, which substr allows, and the empty port falls
    // back to the default.
    std::string_view port = e.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) {
      return base::Errorf("address {}: too many colons in address", e);
    }
    return HostPort{host, std::string(port)};
  }
  // Two or more colons make the whole element a host, so an IPv6 address needs brackets to carry a
  // port: "::1:53" is all address.
  size_t colons = static_cast<size_t>(std::count(e.begin(), e.end(), ':'));
  if (colons >= 2) {
    // A bare IPv6 address; one written as "...]" loses its first and last characters.
    if (e.back() == ']') return HostPort{std::string(e.substr(1, e.size() - 2)), ""};
    return HostPort{std::string(e), ""};
  }
  if (e.find_first_of("[]") != std::string_view::npos) {
    return base::Errorf("address {}: unexpected '{}' in address", e,
                        e.find('[') != std::string_view::npos ? '[' : ']');
  }
  if (colons == 0) return HostPort{std::string(e), ""};
  size_t colon = e.find(':');
  return HostPort{std::string(e.substr(0, colon)), std::string(e.substr(colon + 1))};
}

}  // namespace

base::Result<std::vector<std::string>> getInterfaces(std::string_view interface,
                                                     std::string_view port,
                                                     monitor::ServerInfo& info) {
  std::vector<std::string> out;
  size_t start = 0;
  // The exit test sits after the work, so the text behind the last comma is handled too. An empty
  // option is one empty element, which with port 53 gives ":53".
  for (;;) {
    size_t comma = interface.find(',', start);
    std::string_view element = interface.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto hp = SplitElement(element);
    if (!hp.ok()) return base::Errorf("Could not parse {}: {}", element, hp.error());
    std::string p = hp->port.empty() ? std::string(port) : hp->port;
    std::string addr =
        hp->host.find(':') != std::string::npos ? "[" + hp->host + "]:" + p : hp->host + ":" + p;
    if (std::find(out.begin(), out.end(), addr) == out.end()) {
      if (hp->host != "127.0.0.1") {
        // Each field is tested on its own: an ID set earlier from -identifier stays while IP is
        // still filled here.
        if (info.ID.empty()) info.ID = hp->host;
        if (info.IP.empty()) info.IP = hp->host;
      }
      out.push_back(addr);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

// The address of an interface entry (AF_INET or AF_INET6, whose length the family gives).
geo::IP InterfaceIP(const sockaddr* sa) {
  // Any family but AF_INET gets the IPv6 length, so callers must filter the families first.
  const socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return geo::FromSockaddr(sa, len);
}

}  // namespace

std::string HostInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  struct Entry {
    unsigned index;
    std::string text;
  };
  std::vector<Entry> entries;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    const sockaddr* sa = i->ifa_addr;
    // An interface entry may have no address at all, so the null test must come before the family
    // is read.
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    // Loopback and global unicast addresses (private ranges count as global here).
    const geo::IP ip = InterfaceIP(sa);
    if (!geo::IsLoopback(ip) && !geo::IsGlobalUnicast(ip)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src =
        sa->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    if (inet_ntop(sa->sa_family, src, buf, sizeof(buf)) == nullptr) continue;
    entries.push_back({if_nametoindex(i->ifa_name), buf});
  }
  // The entries own copies of the text and the index is already looked up, so nothing below needs
  // the system's list.
  freeifaddrs(list);
  // The system lists addresses family by family; list them interface by interface.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.index < b.index; });
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ",";
    out += e.text;
  }
  return out;
}

}  // namespace app
