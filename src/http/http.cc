#include "http/http.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "appconfig/config.h"
#include "applog/log.h"
#include "base/strings.h"
#include "base/text_forms.h"
#include "http/connections.h"
#include "metrics/registry.h"

namespace http {

namespace {

constexpr std::string_view kRealm = "Waypost Status";
constexpr const char* kPlainUTF8 = "text/plain; charset=utf-8";

Reply PlainError(int status, std::string body) {
  return Reply{status,
               {{"Content-Type", kPlainUTF8}, {"X-Content-Type-Options", "nosniff"}},
               std::move(body)};
}

// Standard base64 with padding; line breaks are passed over, anything else that is not
// of the alphabet fails.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  for (char c : in)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = (clean[i + 2] == '=') ? 2 : 1;
    uint32_t bits = 0;
    for (int j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - pad) {
        v = value(clean[i + j]);
        if (v < 0) return std::nullopt;
      }
      bits = (bits << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

// Equal texts, in time that depends on neither text: both are hashed and the digests
// compared with a constant-time comparison.
bool SecureEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  ::SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// A listening socket for `host` ("" is not passed here) and `port`: SO_REUSEADDR only
// (SO_REUSEPORT would let a second server share the port), dual-stack for "::",
// non-blocking for the accept loop. The errno of the failing call otherwise.
int ListenSocket(const std::string& host, int port, int& err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    err = EADDRNOTAVAIL;
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  const int yes = 1;
  const int no = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (found->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kHTTPListenBacklog) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a comma-separated header value holds `token`, in any case (RFC 9110 5.6.1).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::EqualFoldAscii(item, token)) return true;
  }
  return false;
}

// Puts "Connection: close" into a response written without it (the library answers a
// head it refuses without looking at the request's headers).
void MarkClosing(std::string& response) {
  const size_t head_end = response.find("\r\n\r\n");
  const size_t line_end = response.find("\r\n");
  if (head_end == std::string::npos || line_end == std::string::npos) return;
  const std::string_view head = std::string_view(response).substr(0, head_end + 2);
  if (head.find("\r\nConnection: close\r\n") != std::string_view::npos) return;
  // A Keep-Alive field would contradict it.
  const size_t keep = head.find("\r\nKeep-Alive: ");
  if (keep != std::string::npos) {
    const size_t keep_end = response.find("\r\n", keep + 2);
    response.erase(keep, keep_end - keep);
  }
  const size_t conn = response.find("\r\nConnection: ");
  if (conn != std::string::npos && conn < response.find("\r\n\r\n")) {
    const size_t conn_end = response.find("\r\n", conn + 2);
    response.replace(conn + 2, conn_end - conn - 2, "Connection: close");
    return;
  }
  response.insert(line_end + 2, "Connection: close\r\n");
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

HTTPServer::HTTPServer(status::Sources sources, const monitor::ServerInfo& server_info,
                       const base::Snapshot<appconfig::AppConfig>& config)
    : sources_(std::move(sources)), server_info_(server_info), config_(config) {}

std::unique_ptr<HTTPServer> NewHTTPServer(status::Sources sources,
                                          const monitor::ServerInfo& server_info,
                                          const base::Snapshot<appconfig::AppConfig>& config) {
  return std::make_unique<HTTPServer>(std::move(sources), server_info, config);
}

Reply UnauthorizedReply() {
  Reply r = PlainError(401, "Unauthorized\n");
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=" + base::Quote(kRealm));
  return r;
}

std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() ||
      !base::EqualFoldAscii(authorization.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  auto decoded = DecodeBase64(authorization.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool CheckBasicAuth(std::string_view authorization, std::string_view user,
                    std::string_view password) {
  const auto creds = ParseBasicAuth(authorization);
  if (!creds) return false;
  // Both comparisons always run, so the time does not show which of them failed.
  const bool user_ok = SecureEqual(creds->user, user);
  const bool password_ok = SecureEqual(creds->password, password);
  return user_ok & password_ok;
}

base::Result<ListenAddress> ParseListenAddress(std::string_view address) {
  const std::string text(address);
  auto fail = [&](std::string_view why) {
    return base::Errorf("listen tcp: address {}: {}", text, why);
  };
  std::string_view host, port;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return fail("missing port in address");
    if (rest[0] != ':') return fail("unexpected text after ']'");
    port = rest.substr(1);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  int p = 0;
  if (port.empty() || port.size() > 5) return fail("invalid port");
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return fail("invalid port");
  return ListenAddress{std::string(host), p};
}

namespace {

// The version page, or 404 for every other target.
Reply VersionPage(const std::string& version, std::string_view target) {
  if (target == "/version") {
    return Reply{200, {{"Content-Type", "text/plain"}}, "Waypost " + version + "\n"};
  }
  return PlainError(404, "404 page not found\n");
}

// The status page and its JSON: never cached, never sniffed; the page under a policy that
// lets nothing but its own stylesheet load.
Reply StatusPage(const status::Sources& sources, const monitor::ServerInfo& info, bool json) {
  const status::Facts facts = status::Collect(sources, info, std::chrono::system_clock::now());
  Reply r;
  r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  if (json) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = status::RenderJSON(facts);
  } else {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.headers.emplace_back("Content-Security-Policy", status::ContentSecurityPolicy());
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.body = status::RenderHTML(facts);
  }
  return r;
}

// An explanation, or 400 with the reason a parameter is bad.
Reply ExplainPage(const Explainer& explainer, std::string_view target) {
  auto query = ParseExplainQuery(target);
  base::Result<std::string> json =
      query.ok() ? explainer(*query) : base::Result<std::string>(query.error());
  if (!json.ok()) return PlainError(400, json.error().Message() + "\n");
  return Reply{200,
               {{"Content-Type", "application/json"},
                {"Cache-Control", "no-store"},
                {"X-Content-Type-Options", "nosniff"}},
               std::move(*json)};
}

// A probe's answer: 200 with `ok`, or 503 with one reason a line.
Reply ProbePage(const std::vector<std::string>& reasons, std::string_view ok) {
  std::string body;
  for (const std::string& why : reasons) body += why + "\n";
  return Reply{reasons.empty() ? 200 : 503,
               {{"Content-Type", kPlainUTF8},
                {"Cache-Control", "no-store"},
                {"X-Content-Type-Options", "nosniff"}},
               reasons.empty() ? std::string(ok) + "\n" : std::move(body)};
}

// The path of a request target as received: the part before "?", nothing decoded. Every
// route is this text exactly, so "/%6detrics" is no route (a proxy or firewall rule on
// the plain path sees what we route by).
std::string_view RawPath(std::string_view target) { return target.substr(0, target.find('?')); }

// basicauth around the router: the configuration in force is read on every request.
Reply HandleRequest(const status::Sources& sources, const monitor::ServerInfo& info,
                    const appconfig::AppConfig& cfg, const Explainer& explainer,
                    std::string_view target, std::string_view authorization) {
  const std::string_view path = RawPath(target);
  // The probes of routing tools, which rarely carry credentials: they tell only whether
  // the instance may be announced, and why not.
  if (path == "/ready") return ProbePage(status::NotReady(sources), "ready");
  if (path == "/live") return ProbePage(status::NotLive(sources, fleet::CoarseMillis()), "live");
  if (!cfg.HTTP.User.empty() && !CheckBasicAuth(authorization, cfg.HTTP.User, cfg.HTTP.Password)) {
    return UnauthorizedReply();
  }
  if (path == "/metrics") {
    return Reply{200,
                 {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}},
                 metrics::RenderText(metrics::Registry(), status::MetricFamilies(sources))};
  }
  if (path == "/status" || path == "/status.json") {
    return StatusPage(sources, info, path == "/status.json");
  }
  if (path == "/explain" && explainer) return ExplainPage(explainer, target);
  return VersionPage(info.Version, target);
}

// The library's request parser and response writer, over a request already in memory.
// process_request is what the library's own connection threads call per request; it
// reads only the head (our routing answers before any body would be read) and writes the
// whole response to the stream.
class requestProcessor final : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

// A stream over the received bytes that collects the response.
class memoryStream final : public httplib::Stream {
 public:
  memoryStream(std::string_view received, const Peer& peer, std::string& out)
      : received_(received), peer_(peer), out_(out) {}

  bool is_readable() const override { return used_ < received_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, received_.size() - used_);
    std::memcpy(ptr, received_.data() + used_, n);
    used_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.remote_ip;
    port = peer_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.local_ip;
    port = peer_.local_port;
  }
  int socket() const override { return -1; }  // no socket: the bytes are in memory

  size_t used() const { return used_; }

 private:
  std::string_view received_;
  const Peer& peer_;
  std::string& out_;
  size_t used_ = 0;
};

}  // namespace

base::Result<ExplainQuery> ParseExplainQuery(std::string_view target) {
  ExplainQuery out;
  const size_t mark = target.find('?');
  std::string_view rest =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  // Which parameters were given already.
  bool seen[5] = {};
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
    std::string* const fields[] = {&out.name, &out.type, &out.client, &out.resolver, &out.seed};
    constexpr std::string_view kNames[] = {"name", "type", "client", "resolver", "seed"};
    size_t i = 0;
    while (i < std::size(kNames) && kNames[i] != key) ++i;
    if (i == std::size(kNames)) {
      return base::Errorf("unknown parameter {}", base::Quote(std::string_view(key).substr(0, 64)));
    }
    if (seen[i]) return base::Errorf("parameter {} given twice", kNames[i]);
    seen[i] = true;
    *fields[i] = std::move(value);
  }
  return out;
}

Reply HTTPServer::mainServer(std::string_view target) const {
  return VersionPage(server_info_.Version, target);
}

Reply HTTPServer::Handle(std::string_view target, std::string_view authorization) const {
  // This thread's copy of the record in force: valid for this request.
  return HandleRequest(sources_, server_info_, *config_.Current(), explainer_, target,
                       authorization);
}

base::Error HTTPServer::Run(std::stop_token stop, const std::string& address) {
  LOGF("Starting HTTP interface on {}", address);
  auto la = ParseListenAddress(address);
  if (!la.ok()) return la.error();

  // Every address: dual-stack IPv6, or IPv4 alone on a host without IPv6.
  std::vector<std::string> hosts = {la->host};
  if (la->host.empty()) hosts = {"::", "0.0.0.0"};
  int fd = -1;
  int bind_errno = 0;
  for (const std::string& host : hosts) {
    fd = ListenSocket(host, la->port, bind_errno);
    if (fd >= 0 || bind_errno == EADDRINUSE || bind_errno == EACCES) break;
  }
  if (fd < 0) {
    return base::Errorf("listen tcp {}: bind: {}", address, base::ErrnoText(bind_errno));
  }
  port_.store(LocalPort(fd));

  auto parser = std::make_unique<requestProcessor>();
  parser->set_keep_alive_timeout(kHTTPIdleTimeout.count());  // the figure its header shows
  parser->set_keep_alive_max_count(kMaxHTTPRequestsPerConnection);
  parser->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const Reply r = Handle(req.target, req.get_header_value("Authorization"));
    res.status = r.status;
    std::string content_type;
    for (const auto& [name, value] : r.headers) {
      if (name == "Content-Type") {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    res.set_content(r.body, content_type);
    return httplib::Server::HandlerResponse::Handled;
  });
  const RequestProcessor process = [&parser](std::string_view received, const Peer& peer,
                                             bool last) {
    Exchange ex;
    memoryStream stream(received, peer, ex.response);
    bool connection_closed = false;
    // No route reads a body; a request that carries one ends its connection, so that the
    // body is not taken for the next request. CONNECT (answered 404) ends it too: its
    // client would send the tunnel's bytes next. So does "Connection: close" in any case
    // (the library matches only the lower-case form); the response then says so.
    bool ends = false;
    const bool written =
        parser->process_request(stream, last, connection_closed, [&ends](httplib::Request& req) {
          const bool has_body =
              req.has_header("Transfer-Encoding") ||
              (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
          const bool close_asked = HasToken(req.get_header_value("Connection"), "close");
          ends = has_body || close_asked || req.method == "CONNECT";
          if (ends) {
            req.headers.erase("Connection");  // set_header would add a second value
            req.set_header("Connection", "close");
          }
        });
    ex.consumed = stream.used();
    // A head the library could not parse (400) or whose target is too long (414, the
    // head then unread) leaves the rest of the stream unknown.
    const bool refused_head = ex.response.compare(0, 12, "HTTP/1.1 400") == 0 ||
                              ex.response.compare(0, 12, "HTTP/1.1 414") == 0;
    if (refused_head) MarkClosing(ex.response);
    ex.close = !written || connection_closed || last || ends || refused_head;
    return ex;
  };

  const int fds[] = {fd};
  base::Error err = ServeConnections(fds, stop, process);
  if (stop.stop_requested()) LOGF("shutting down http server");
  port_.store(0);
  if (err) return base::Errorf("http server on {} stopped: {}", address, err);
  return {};
}

}  // namespace http
