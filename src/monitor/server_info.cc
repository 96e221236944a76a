/*
 * Hands out one mutable ServerInfo, built on the first call.
 */
#include "monitor/server_info.h"

namespace monitor {

ServerInfo& Info() {
  static ServerInfo info;
  return info;
}

}  // namespace monitor
