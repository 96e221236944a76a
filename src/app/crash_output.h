// The crash report: when the process dies of a fatal signal (a crash) or an
// unhandled exception, a stack trace goes to standard error and, once setCrashOutput
// named a file, is appended to that file too.
#pragma once

#include <string>

#include "base/error.h"

namespace app {

// Installs the crash report handlers (fatal signals, std::terminate). Idempotent.
void InstallCrashHandlers();

// Opens `path` for appending (created with permissions 0644) and makes the crash report
// also go there; the report keeps a duplicate of the descriptor and this function
// closes its own. Errors: "opening crash log: %w", "setting crash output: %w".
base::Error setCrashOutput(const std::string& path);

}  // namespace app
