// W4: health keys that name a status file or a service the health directory lacks.
#pragma once

#include <string>
#include <vector>

#include "coverage/coverage.h"
#include "zones/zone.h"

namespace coverage {

// Reads the status files of `dir` once, the way the health directory reader finds them
// (names ending in ".json" in any case, not beginning with ".", not directories; the key
// is the name up to its last "."), and checks every record's health key
// ("<file key>/<service>") against them. One warning per missing file (with the keys
// that name it), per missing service, per key without "/", per file that does not load,
// and one when the directory cannot be read.
std::vector<Warning> CheckHealthKeys(const zones::Zone& zone, const std::string& dir);

}  // namespace coverage
