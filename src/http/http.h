// The HTTP status interface: the metrics of the process-wide registry (and the fleet
// metrics of status.h) at "/metrics", the status page at "/status" and its facts as JSON
// at "/status.json", why a client gets its answer at "/explain" (answered by the
// Explainer the process entry hands in), and a one-line version page at "/version", all
// behind HTTP basic
// authentication when the configuration file names an HTTP user (read again on every
// request, so a changed password counts from the next request on). The probes of
// routing tools, "/ready" (200 "ready", or 503 with status::NotReady's reasons) and
// "/live" (200 "live", or 503 naming the stalled serving loops), need no credentials:
// they tell nothing but those reasons.
//
// The process entry makes one HTTPServer with NewHTTPServer and runs it with Run as one
// of its long-running tasks. Connections are accepted, read and written by our own loop
// (connections.h, which also holds the limits on them); requests are parsed and their
// responses written by cpp-httplib on that loop's worker threads. The handlers read only
// the configuration snapshot they were handed (its record in force, per request), the
// process-wide metrics registry, the server identity, which is not changed once the
// services run, and the facts the status sources publish (status.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appconfig/config.h"
#include "base/error.h"
#include "base/result.h"
#include "base/snapshot.h"
#include "monitor/server_info.h"
#include "status/status.h"

namespace http {

// An answer, apart from the HTTP library that writes it.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string body;
};

// Credentials of an "Authorization: Basic ..." header (RFC 7617).
struct BasicCredentials {
  std::string user;
  std::string password;
};

// A listen address in the form "host:port", "[host]:port" or ":port" (all addresses).
struct ListenAddress {
  std::string host;  // empty: every address
  int port = 0;
};

// The parameters of an /explain request, decoded; empty when not given.
struct ExplainQuery {
  std::string name, type, client, resolver, seed;
};

// Answers an /explain request: the explanation (JSON), or the one-line reason a
// parameter is bad. Called on the interface's threads, any number at once.
using Explainer = std::function<base::Result<std::string>(const ExplainQuery&)>;

// The parameters of `target`'s query string ("/explain?name=www.example.com&type=A"),
// each percent-decoded ("+" a blank). Errors (one line): a parameter other than name,
// type, client, resolver and seed, or one given twice.
base::Result<ExplainQuery> ParseExplainQuery(std::string_view target);

class HTTPServer {
 public:
  // `sources` (the zone directory, the GeoIP provider, the health registry) feed the
  // status pages and the fleet metrics; `config` holds the configuration in force (the
  // HTTP credentials are read from it on every request). Each must outlive the
  // interface.
  HTTPServer(status::Sources sources, const monitor::ServerInfo& server_info,
             const base::Snapshot<appconfig::AppConfig>& config);

  // Serves on `address` until `stop` is requested, then closes the listener and the idle
  // connections and returns no error. A listen address that cannot be used (one in use,
  // for example) is returned at once as the error.
  base::Error Run(std::stop_token stop, const std::string& address);

  // The port that Run listens on (0 until it listens); for tests that ask for port 0.
  int Port() const { return port_.load(); }

  // Where "/explain" is answered (none: 404). Set before Run.
  void SetExplainer(Explainer explainer) { explainer_ = std::move(explainer); }

  // Answers one request: "/ready" and "/live" as they are; for the others basic
  // authentication when the configuration names a user, then "/metrics", "/status",
  // "/status.json" and "/explain"; otherwise mainServer. Every route is matched on the
  // target's path as received (the text before "?", not percent-decoded: an encoded form
  // is no route).
  Reply Handle(std::string_view target, std::string_view authorization) const;

  // "/version" (the request target exactly as received) or 404.
  Reply mainServer(std::string_view target) const;

  const status::Sources& sources() const { return sources_; }

 private:
  const status::Sources sources_;
  const monitor::ServerInfo& server_info_;
  const base::Snapshot<appconfig::AppConfig>& config_;
  Explainer explainer_;
  std::atomic<int> port_{0};
};

std::unique_ptr<HTTPServer> NewHTTPServer(status::Sources sources,
                                          const monitor::ServerInfo& server_info,
                                          const base::Snapshot<appconfig::AppConfig>& config);

// The answer to a request without the configured credentials.
Reply UnauthorizedReply();

// The credentials of an Authorization header value; nullopt when it is not valid basic
// authentication ("Basic " in any case, base64 of "user:password").
std::optional<BasicCredentials> ParseBasicAuth(std::string_view authorization);

// True when `authorization` carries exactly `user` and `password`. Compares in constant
// time, whatever the lengths, so that the answer's timing tells nothing about the
// configured credentials.
bool CheckBasicAuth(std::string_view authorization, std::string_view user,
                    std::string_view password);

base::Result<ListenAddress> ParseListenAddress(std::string_view address);

}  // namespace http
