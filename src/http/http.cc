#include "http/http.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "appconfig/config.h"
#include "applog/log.h"
#include "base/gofmt.h"
#include "base/strings.h"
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

// Socket options of the listener: SO_REUSEADDR only (the library's default
// SO_REUSEPORT would let a second server share the port), and dual-stack IPv6 for a
// listener on every address.
void ListenerOptions(int sock) {
  const int yes = 1;
  const int no = 0;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
}

}  // namespace

HTTPServer::HTTPServer(const void* zones, const monitor::ServerInfo& server_info)
    : zones_(zones), server_info_(server_info) {}

std::unique_ptr<HTTPServer> NewHTTPServer(const void* zones,
                                          const monitor::ServerInfo& server_info) {
  return std::make_unique<HTTPServer>(zones, server_info);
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

// basicauth around the router: the configuration is read on every request.
Reply HandleRequest(const std::string& version, std::string_view target, std::string_view path,
                    std::string_view authorization) {
  const appconfig::AppConfig cfg = appconfig::Config();
  if (!cfg.HTTP.User.empty() && !CheckBasicAuth(authorization, cfg.HTTP.User, cfg.HTTP.Password)) {
    return UnauthorizedReply();
  }
  if (path == "/metrics") {
    return Reply{200,
                 {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}},
                 metrics::RenderText(metrics::Registry())};
  }
  return VersionPage(version, target);
}

// What the serving thread reports when the HTTP library's loop ends.
struct ServeState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool served = false;  // guarded by mu
  bool ok = false;      // guarded by mu
};

}  // namespace

Reply HTTPServer::mainServer(std::string_view target) const {
  return VersionPage(server_info_.Version, target);
}

Reply HTTPServer::Handle(std::string_view target, std::string_view path,
                         std::string_view authorization) const {
  return HandleRequest(server_info_.Version, target, path, authorization);
}

base::Error HTTPServer::Run(std::stop_token stop, const std::string& address) {
  LOGF("Starting HTTP interface on {}", address);
  auto la = ParseListenAddress(address);
  if (!la.ok()) return la.error();

  // The server object belongs to the serving thread, which may outlive this call (see
  // below); the request handler holds copies of what it needs.
  auto svr = std::make_shared<httplib::Server>();
  svr->set_read_timeout(5, 0);
  svr->set_write_timeout(10, 0);
  svr->set_keep_alive_timeout(10);
  svr->set_socket_options(ListenerOptions);
  svr->set_pre_routing_handler(
      [version = server_info_.Version](const httplib::Request& req, httplib::Response& res) {
        const Reply r =
            HandleRequest(version, req.target, req.path, req.get_header_value("Authorization"));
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

  // Every address: dual-stack IPv6, or IPv4 alone on a host without IPv6.
  std::vector<std::string> hosts = {la->host};
  if (la->host.empty()) hosts = {"::", "0.0.0.0"};
  int bound = -1;
  int bind_errno = 0;
  for (const std::string& host : hosts) {
    errno = 0;
    bound = la->port == 0 ? svr->bind_to_any_port(host)
                          : (svr->bind_to_port(host, la->port) ? la->port : -1);
    bind_errno = errno;
    if (bound >= 0 || bind_errno == EADDRINUSE || bind_errno == EACCES) break;
  }
  if (bound < 0) {
    return base::Errorf("listen tcp {}: bind: {}", address,
                        bind_errno ? base::ErrnoText(bind_errno) : "cannot listen on the address");
  }
  port_.store(bound);

  auto state = std::make_shared<ServeState>();
  std::thread([svr, state] {
    const bool ok = svr->listen_after_bind();
    std::lock_guard lock(state->mu);
    state->ok = ok;
    state->served = true;
    state->cv.notify_all();
  }).detach();

  std::unique_lock lock(state->mu);
  state->cv.wait(lock, stop, [&] { return state->served; });
  if (!state->served) {
    LOGF("shutting down http server");
    // stop() acts only on a running server; the serving thread may not have begun.
    while (!state->served && !svr->is_running()) {
      state->cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return state->served; });
    }
    // Closes the listener. The library then waits for its connection threads, and an
    // idle keep-alive connection holds one until its 10-second idle timeout; the
    // shutdown does not wait for that (nor for requests still running), so the
    // serving thread finishes on its own.
    if (!state->served) svr->stop();
  }
  const bool failed = state->served && !state->ok;
  lock.unlock();
  port_.store(0);
  if (failed && !stop.stop_requested()) {
    return base::Errorf("http server on {} stopped", address);
  }
  return {};
}

}  // namespace http
