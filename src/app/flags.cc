/*
 * Registering an option writes its default into the caller's variable and records an untyped
 * pointer to that variable. Parse then walks the arguments, looks each name up and hands the text
 * to Set, which converts it by kind and writes through the pointer. The targets must therefore
 * outlive parsing, and options must be registered first, since an unknown name is an error. The
 * help text is built from the same records and never reads the targets.
 */
#include "app/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/text_forms.h"

namespace app {

void FlagSet::String(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  // The kind is the only record of the pointer's real type; Set casts by it, so the two must
  // agree.
  flags_.push_back({std::move(name), std::move(help), std::move(def), Kind::kString, target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), std::move(help), def ? "true" : "false", Kind::kBool, target});
}

void FlagSet::Int(int* target, std::string name, int def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), std::move(help), std::to_string(def), Kind::kInt, target});
}

// The first match wins if a name was registered twice. The pointer refers into flags_, so a later
// registration may invalidate it.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

// Other spellings, such as "yes" or "tRUE", are refused and leave out untouched.
bool ParseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

bool FlagSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

base::Error FlagSet::Set(Flag& f, std::string_view value) {
  // Recorded before conversion, so Given also reports an option whose value is then refused.
  given_.push_back(f.name);
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return {};
    case Kind::kBool: {
      bool b = false;
      if (!ParseBool(value, b)) {
        return base::Errorf("invalid boolean value {} for -{}: parse error", base::Quote(value),
                            f.name);
      }
      *static_cast<bool*>(f.target) = b;
      return {};
    }
    case Kind::kInt: {
      std::string s(value);
      errno = 0;
      char* end = nullptr;
      // Base 0 reads the prefix: "0x10" gives 16 and "010" gives 8. Empty text is kept apart
      // because strtoll would stop at its terminator and pass it as 0.
      long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 0);
      if (s.empty() || end == nullptr || *end != '\0') {
        return base::Errorf("invalid value {} for flag -{}: parse error", base::Quote(value),
                            f.name);
      }
      // 3000000000 fits a long long without ERANGE, so the int limits must be tested as well.
      // errno was cleared above because strtoll leaves it alone on success.
      if (errno == ERANGE || v > std::numeric_limits<int>::max() ||
          v < std::numeric_limits<int>::min()) {
        return base::Errorf("invalid value {} for flag -{}: value out of range", base::Quote(value),
                            f.name);
      }
      *static_cast<int*>(f.target) = static_cast<int>(v);
      return {};
    }
  }
  return {};
}

base::Error FlagSet::Parse(std::span<const std::string> args, bool& help_requested) {
  help_requested = false;
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // An empty argument or a lone "-" ends the options and stays in the remaining arguments.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        // Steps past the "--" so that it is not among the remaining arguments.
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    // Refuses forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Errorf("bad flag syntax: {}", a);
    }
    std::string_view value;
    bool has_value = false;
    // Only the first '=' splits: "-name=a=b" gives the value "a=b". The separate has_value tells
    // "-name=" (an empty value) from "-name".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Reached only when no such option is registered, so a program may define its own -h or
      // -help.
      if (name == "help" || name == "h") {
        help_requested = true;
        return base::Error::New("flag: help requested");
      }
      return base::Errorf("flag provided but not defined: -{}", name);
    }
    // A boolean never takes the next argument: in "-log false" the option becomes true and "false"
    // ends the options.
    if (f->kind == Kind::kBool) {
      if (auto err = Set(*f, has_value ? value : "true")) return err;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: -{}", name);
      // Taken whatever it looks like, so "-n -1" gives an integer option n the value -1.
      value = args[++i];
    }
    if (auto err = Set(*f, value)) return err;
  }
  // After an error the remaining arguments stay empty, while options set earlier keep their new
  // values.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    // One-letter boolean options keep their help on the same line.
    if (line.size() <= 4) {
      // "  -x" is exactly four characters; a type word or a longer name exceeds that and moves the
      // help to its own line.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += f->help;
    bool zero = f->def_text.empty() || f->def_text == "false" || f->def_text == "0";
    if (!zero) {
      if (f->kind == Kind::kString) {
        line += " (default " + base::Quote(f->def_text) + ")";
      } else {
        line += " (default " + f->def_text + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace app
