// The identity of this server instance. One exists per process; it is filled
// during start-up only and read-only once the services run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace monitor {

struct ServerInfo {
  std::string Version;   // the version text
  std::string ID;        // instance identifier
  std::string Hostname;  // the machine's host name (gethostname), empty when unknown
  std::string IP;        // first listen host that is not 127.0.0.1
  std::string UUID;      // random version-4 UUID, lower case
  std::vector<std::string> Groups;
  std::chrono::system_clock::time_point Started;
};

// The process's instance (created at first use; filled by the process entry).
ServerInfo& Info();

}  // namespace monitor
