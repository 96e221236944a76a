// Command-line options with the usual syntax of this server's platform:
// "-name value", "-name=value", "--name" works like "-name", a boolean option may be
// given alone ("-log") or with "=true"/"=false". Parsing stops at the first argument
// that is not an option, or after "--".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each registers an option writing into *target, which is set to `def` now.
  void String(std::string* target, std::string name, std::string def, std::string help);
  void Bool(bool* target, std::string name, bool def, std::string help);
  void Int(int* target, std::string name, int def, std::string help);

  // Parses `args` (without the program name). Errors name the problem as the platform
  // does ("flag provided but not defined: -x"). `help_requested` is set for -h/-help.
  base::Error Parse(std::span<const std::string> args, bool& help_requested);

  // "Usage of PROGRAM:" and every option, sorted by name, with its help text and its
  // default when that is not the zero value.
  std::string Usage() const;

  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // Whether the option `name` was given on the command line (its value may still equal
  // the default).
  bool Given(std::string_view name) const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name, help, def_text;
    Kind kind;
    void* target;
  };
  Flag* Find(std::string_view name);
  base::Error Set(Flag& f, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
};

}  // namespace app
