// The configuration file reader: Git's configuration-file syntax, limited to what the
// server's file uses (sections without subsections, single-valued keys).
//
//   [Section]            section names and key names match without regard to case
//   key = value          blanks around the name and the value are dropped
//   key                  a name alone sets a true/false key to true
//   # comment, ; comment (outside double quotes, up to the end of the line)
//   "quoted"             \" \\ \n \t escapes, also outside quotes; a backslash at the
//                        end of a line continues the value on the next line
//
// Every problem fails the whole read, with the file name, line and column.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "appconfig/config.h"
#include "base/strings.h"
#include "base/text_forms.h"

namespace appconfig {

namespace {

using BoolField = bool& (*)(AppConfig&);
using TextField = std::string& (*)(AppConfig&);
using IntField = int64_t& (*)(AppConfig&);
// A text that must be one of a few words, compared exactly (case matters).
struct WordField {
  // Returns a reference into whichever AppConfig it is handed, so one constant table can fill any
  // record and holds no pointer to a particular one.
  TextField field;
  // Only a view: it must refer to an array that lives as long as kKeys, which is why the word
  // lists below stand at namespace scope.
  std::span<const std::string_view> words;
};

constexpr std::string_view kECSScopeWords[] = {kECSScopeLegacy, kECSScopeNetwork};
constexpr std::string_view kUnknownWords[] = {kUnknownDown, kUnknownUp};
constexpr std::string_view kAllDownWords[] = {kAllDownNoData, kAllDownAll, kAllDownServFail};
using Field = std::variant<BoolField, TextField, IntField, WordField>;

// One row ties a spelling in the file to a member of AppConfig. Parser::ReadKey, KnownSection,
// FindKey and KnownKeys all work from these rows, so a new setting of an existing kind needs a row
// and no parser change.
struct Key {
  // Rows of one section must spell it identically, down to case: KnownSection returns the first
  // matching row's spelling, and FindKey then compares sections exactly. A row spelled differently
  // would never be found.
  std::string_view section;
  std::string_view name;
  // The alternative held here chooses how ReadKey converts the value: true/false, plain text,
  // integer, or one of a fixed set of words.
  Field field;
};

// Every section and key of the file, as AppConfig lays them out.
const Key kKeys[] = {
    {"DNS", "PublicDebugQueries",
     BoolField([](AppConfig& c) -> bool& { return c.DNS.PublicDebugQueries; })},
    {"DNS", "DetailedMetrics",
     BoolField([](AppConfig& c) -> bool& { return c.DNS.DetailedMetrics; })},
    {"DNS", "ECSScope",
     WordField{[](AppConfig& c) -> std::string& { return c.DNS.ECSScope; }, kECSScopeWords}},
    {"DNS", "MinimalANY", BoolField([](AppConfig& c) -> bool& { return c.DNS.MinimalANY; })},
    {"GeoIP", "Directory",
     TextField([](AppConfig& c) -> std::string& { return c.GeoIP.Directory; })},
    {"HTTP", "User", TextField([](AppConfig& c) -> std::string& { return c.HTTP.User; })},
    {"HTTP", "Password", TextField([](AppConfig& c) -> std::string& { return c.HTTP.Password; })},
    {"QueryLog", "Path", TextField([](AppConfig& c) -> std::string& { return c.QueryLog.Path; })},
    {"QueryLog", "MaxSize", IntField([](AppConfig& c) -> int64_t& { return c.QueryLog.MaxSize; })},
    {"QueryLog", "Keep", IntField([](AppConfig& c) -> int64_t& { return c.QueryLog.Keep; })},
    {"QueryLog", "SampleRate",
     IntField([](AppConfig& c) -> int64_t& { return c.QueryLog.SampleRate; })},
    {"AvroLog", "Path", TextField([](AppConfig& c) -> std::string& { return c.AvroLog.Path; })},
    {"AvroLog", "MaxSize", IntField([](AppConfig& c) -> int64_t& { return c.AvroLog.MaxSize; })},
    {"AvroLog", "MaxTime",
     TextField([](AppConfig& c) -> std::string& { return c.AvroLog.MaxTime; })},
    {"AvroLog", "SampleRate",
     IntField([](AppConfig& c) -> int64_t& { return c.AvroLog.SampleRate; })},
    {"Health", "Directory",
     TextField([](AppConfig& c) -> std::string& { return c.Health.Directory; })},
    {"Health", "MaxAge", TextField([](AppConfig& c) -> std::string& { return c.Health.MaxAge; })},
    {"Health", "Unknown",
     WordField{[](AppConfig& c) -> std::string& { return c.Health.Unknown; }, kUnknownWords}},
    {"Health", "AllDown",
     WordField{[](AppConfig& c) -> std::string& { return c.Health.AllDown; }, kAllDownWords}},
    {"Health", "DegradedTTL",
     IntField([](AppConfig& c) -> int64_t& { return c.Health.DegradedTTL; })},
    {"Health", "OverrideFile",
     TextField([](AppConfig& c) -> std::string& { return c.Health.OverrideFile; })},
    {"Fleet", "DrainFile",
     TextField([](AppConfig& c) -> std::string& { return c.Fleet.DrainFile; })},
    {"Fleet", "ShutdownDelay",
     TextField([](AppConfig& c) -> std::string& { return c.Fleet.ShutdownDelay; })},
    {"Fleet", "ReadyNeedsHealth",
     BoolField([](AppConfig& c) -> bool& { return c.Fleet.ReadyNeedsHealth; })},
    {"Zones", "MaxLabels", IntField([](AppConfig& c) -> int64_t& { return c.Zones.MaxLabels; })},
    {"Targeting", "NetsFile",
     TextField([](AppConfig& c) -> std::string& { return c.Targeting.NetsFile; })},
    {"Targeting", "MaxEntries",
     IntField([](AppConfig& c) -> int64_t& { return c.Targeting.MaxEntries; })},
    {"RRL", "ResponsesPerSecond",
     IntField([](AppConfig& c) -> int64_t& { return c.RRL.ResponsesPerSecond; })},
    {"RRL", "ErrorsPerSecond",
     IntField([](AppConfig& c) -> int64_t& { return c.RRL.ErrorsPerSecond; })},
    {"RRL", "Window", IntField([](AppConfig& c) -> int64_t& { return c.RRL.Window; })},
    {"RRL", "Slip", IntField([](AppConfig& c) -> int64_t& { return c.RRL.Slip; })},
    {"RRL", "IPv4Prefix", IntField([](AppConfig& c) -> int64_t& { return c.RRL.IPv4Prefix; })},
    {"RRL", "IPv6Prefix", IntField([](AppConfig& c) -> int64_t& { return c.RRL.IPv6Prefix; })},
    {"RRL", "Exempt", TextField([](AppConfig& c) -> std::string& { return c.RRL.Exempt; })},
    {"RRL", "LogOnly", BoolField([](AppConfig& c) -> bool& { return c.RRL.LogOnly; })},
    {"RRL", "TableSize", IntField([](AppConfig& c) -> int64_t& { return c.RRL.TableSize; })},
    {"Nodeping", "Token", TextField([](AppConfig& c) -> std::string& { return c.Nodeping.Token; })},
    {"Pingdom", "Username",
     TextField([](AppConfig& c) -> std::string& { return c.Pingdom.Username; })},
    {"Pingdom", "Password",
     TextField([](AppConfig& c) -> std::string& { return c.Pingdom.Password; })},
    {"Pingdom", "AccountEmail",
     TextField([](AppConfig& c) -> std::string& { return c.Pingdom.AccountEmail; })},
    {"Pingdom", "AppKey", TextField([](AppConfig& c) -> std::string& { return c.Pingdom.AppKey; })},
    {"Pingdom", "StateMap",
     TextField([](AppConfig& c) -> std::string& { return c.Pingdom.StateMap; })},
};

// These tests cover ASCII only and ignore the locale, so a byte of a multi-byte UTF-8 character is
// neither a letter, a digit nor a blank.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; }
// The newline is left out on purpose: it ends a header or a value, so skipping blanks must stop in
// front of it. A carriage return that is not part of CR LF counts as a blank.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Turns a section name from the file into the table's own spelling, or an empty view when there is
// none. The result points at the table's string literal, not at the file's text, so it stays valid
// after the parser is gone.
std::string_view KnownSection(std::string_view name) {
  for (const Key& k : kKeys)
    if (base::EqualFoldAscii(k.section, name)) return k.section;
  return {};
}

// The section must already have gone through KnownSection, as it is compared exactly; only the key
// name is folded. The pointer refers to a row of the constant table, null when no row matches.
const Key* FindKey(std::string_view section, std::string_view name) {
  for (const Key& k : kKeys)
    if (k.section == section && base::EqualFoldAscii(k.name, name)) return &k;
  return nullptr;
}

// An integer value: an optional sign, then decimal digits, or "0x" (or "0X") and hex
// digits in either case; within the signed 64-bit range.
bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and fails at the "x". The
  // sign is already gone here, which makes "-0x10" valid: -16.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Catches an empty value and a lone sign, which would otherwise pass the loop below untouched
  // and read as 0.
  if (s.empty()) return false;
  // Accumulate as a negative number so that the smallest int64 fits.
  int64_t v = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (base == 16 && base::AsciiLower(c) >= 'a' && base::AsciiLower(c) <= 'f') {
      d = base::AsciiLower(c) - 'a' + 10;
    } else {
      return false;
    }
    // Tests for overflow before it can happen. Division rounds towards zero, which for a negative
    // bound gives the smallest v that still fits. In base 10 with v = -922337203685477580, the
    // digit 8 gives that same bound and lands exactly on the minimum; the digit 9 gives a bound
    // ending in 579, so v is below it and the number is refused.
    if (v < (min + d) / base) return false;
    v = v * base - d;
  }
  if (!neg) {
    // The smallest int64 has no positive counterpart: 9223372036854775808 without a minus sign is
    // out of range, and negating v here would overflow.
    if (v == min) return false;
    v = -v;
  }
  out = v;
  return true;
}

// Takes these eight words in either case and nothing else, so "2" and an empty value are refused.
// On failure out keeps what it had.
bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"true", "yes", "on", "1"}) {
    if (base::EqualFoldAscii(s, t)) {
      out = true;
      return true;
    }
  }
  for (std::string_view t : {"false", "no", "off", "0"}) {
    if (base::EqualFoldAscii(s, t)) {
      out = false;
      return true;
    }
  }
  return false;
}

// Reads the text in one pass, for a single call of Run. Run looks at the first character that is
// not blank and hands over to ReadSection or ReadKey, which stop in front of the newline and leave
// it for Run. They check the syntax of their line before they look up names, so a malformed line
// is reported as such even when its name is unknown too.
class Parser {
 public:
  // Copies the text into normal form first, so the rest only has to know "\n". The byte order mark
  // is dropped before counting starts, which keeps the first visible character at column 1. The
  // name is kept as a view and must outlive the parser.
  Parser(std::string_view data, std::string_view name) : name_(name) {
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    // Line ends written as CR LF read as LF.
    text_.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      // Drops the CR only in front of an LF. This also lets a backslash at the end of a CR LF line
      // find the newline right after it and continue the value.
      if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
      text_ += data[i];
    }
    // Taken only once text_ is complete, since a view fixes both address and length.
    data_ = text_;
  }

  base::Result<AppConfig> Run() {
    // Starts from AppConfig's initial values, so a key the file does not mention keeps its
    // default. A key given twice takes the later value, and a section may be opened again further
    // down.
    AppConfig cfg;
    std::string_view section;  // the current section's name as the table writes it
    while (true) {
      SkipBlanks();
      if (AtEnd()) break;
      const char c = Peek();
      if (c == '\n') {
        Next();
      } else if (c == '#' || c == ';') {
        SkipToLineEnd();
      } else if (c == '[') {
        auto s = ReadSection();
        if (!s.ok()) return s.error();
        section = *s;
      } else if (IsAlpha(c)) {
        // A key name must begin with a letter; digits and "-" are accepted only after it.
        if (auto err = ReadKey(section, cfg)) return err;
      } else {
        return Fail(line_, col_, fmt::format("unexpected character {}", base::Quote({&c, 1})));
      }
    }
    return cfg;
  }

 private:
  bool AtEnd() const { return pos_ >= data_.size(); }
  char Peek() const { return data_[pos_]; }
  // The one place that moves the position, which keeps line and column in step with it. It does no
  // bounds check: callers test AtEnd first. Columns count bytes, so a tab counts as one and a
  // two-byte UTF-8 character as two.
  char Next() {
    const char c = data_[pos_++];
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    return c;
  }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) Next();
  }
  void SkipToLineEnd() {
    while (!AtEnd() && Peek() != '\n') Next();
  }

  // The position is passed in, not read from the parser, because most callers report where an item
  // began after having read past it.
  base::Error Fail(int line, int col, std::string_view what) const {
    return base::Errorf("{}:{}:{}: {}", name_, line, col, what);
  }

  // After a section header or a value: blanks, then a comment or the end of the line.
  base::Error EndOfLine() {
    SkipBlanks();
    if (AtEnd() || Peek() == '\n') return {};
    if (Peek() == '#' || Peek() == ';') {
      SkipToLineEnd();
      return {};
    }
    return Fail(line_, col_, "unexpected text after the value");
  }

  base::Result<std::string_view> ReadSection() {
    const int line = line_, col = col_;
    Next();  // '['
    // The name's characters include ".", so that "[a.b]" is read as a whole and reported as a
    // subsection instead of as a malformed header.
    const size_t start = pos_;
    while (!AtEnd() && (IsNameChar(Peek()) || Peek() == '.')) Next();
    const std::string_view name = data_.substr(start, pos_ - start);
    if (name.empty()) return Fail(line, col, "invalid section header");
    std::string subsection;
    bool has_subsection = name.find('.') != std::string_view::npos;
    // After a blank only a quoted subsection may follow, so "[RRL ]" is an invalid header, as is
    // "[ RRL]", whose name is empty.
    if (!AtEnd() && IsBlank(Peek())) {
      SkipBlanks();
      if (AtEnd() || Peek() != '"') return Fail(line, col, "invalid section header");
      Next();
      while (true) {
        if (AtEnd() || Peek() == '\n') return Fail(line, col, "unterminated subsection name");
        char c = Next();
        if (c == '"') break;
        // A backslash makes the next character literal, so an escaped quote does not end the name.
        if (c == '\\') {
          if (AtEnd() || Peek() == '\n') return Fail(line, col, "unterminated subsection name");
          c = Next();
        }
        subsection += c;
      }
      has_subsection = true;
    }
    if (AtEnd() || Peek() != ']') return Fail(line, col, "invalid section header");
    Next();
    if (auto err = EndOfLine()) return err;
    if (has_subsection) {
      return Fail(line, col,
                  fmt::format("unknown section {} (subsections are not used)",
                              base::Quote(data_.substr(start - 1, pos_ - start + 1))));
    }
    const std::string_view known = KnownSection(name);
    if (known.empty()) return Fail(line, col, fmt::format("unknown section {}", base::Quote(name)));
    return known;
  }

  // Reads the name and the raw value, then finds the table row, then converts by the row's kind.
  // Syntax errors carry the place where they occur; an unknown key or a bad value carries the
  // start of the key name.
  base::Error ReadKey(std::string_view section, AppConfig& cfg) {
    const int line = line_, col = col_;
    const size_t start = pos_;
    while (!AtEnd() && IsNameChar(Peek())) Next();
    const std::string_view name = data_.substr(start, pos_ - start);
    SkipBlanks();
    // Tells "key" from "key =". The first sets a true/false key to true and is an error for other
    // kinds. The second gives an empty value, which a text key accepts and true/false and integer
    // keys refuse.
    bool implicit = true;
    std::string value;
    if (!AtEnd() && Peek() == '=') {
      Next();
      implicit = false;
      if (auto err = ReadValue(value)) return err;
    } else if (auto err = EndOfLine()) {
      // Replaces EndOfLine's message, which speaks of a value. The position is still at the
      // offending character: "LogOnly yes" at the start of a line is reported at column 9, the
      // "y".
      return Fail(line_, col_, "expected \"=\" after the key name");
    }
    if (section.empty()) {
      return Fail(line, col, fmt::format("key {} outside of a section", base::Quote(name)));
    }
    const Key* key = FindKey(section, name);
    if (!key) {
      return Fail(
          line, col,
          fmt::format("unknown key {} in section {}", base::Quote(name), base::Quote(section)));
    }
    // Built from the row, so messages show the table's spelling whatever case the file used.
    const std::string where = fmt::format("{}.{}", key->section, key->name);
    if (const auto* f = std::get_if<BoolField>(&key->field)) {
      bool b = true;
      if (!implicit && !ParseBool(value, b)) {
        return Fail(line, col,
                    fmt::format("invalid true/false value {} for {}", base::Quote(value), where));
      }
      (*f)(cfg) = b;
    } else if (implicit) {
      return Fail(line, col, fmt::format("missing value for {}", where));
    } else if (const auto* t = std::get_if<TextField>(&key->field)) {
      (*t)(cfg) = std::move(value);
    } else if (const auto* w = std::get_if<WordField>(&key->field)) {
      if (std::find(w->words.begin(), w->words.end(), value) == w->words.end()) {
        std::string known;
        for (std::string_view word : w->words) {
          if (!known.empty()) known += ", ";
          known += base::Quote(word);
        }
        return Fail(
            line, col,
            fmt::format("invalid value {} for {} (one of {})", base::Quote(value), where, known));
      }
      (*w->field)(cfg) = std::move(value);
    } else {
      // Only IntField is left at this point, so the std::get below cannot throw. A further
      // alternative in Field needs its own branch ahead of this one.
      int64_t n = 0;
      if (!ParseInt(value, n)) {
        return Fail(line, col, fmt::format("invalid integer {} for {}", base::Quote(value), where));
      }
      (*std::get<IntField>(key->field))(cfg) = n;
    }
    return {};
  }

  // A value after "=", up to the end of the line or a comment. Blanks outside quotes
  // are dropped at both ends; a run of blanks inside the value becomes as many spaces.
  base::Error ReadValue(std::string& out) {
    // Quotes may open and close anywhere in a value and are not kept themselves: a"b c"d gives "ab
    // cd".
    bool quoted = false;
    // Blanks are only counted until something follows them, which is how trailing ones vanish. In
    // "a  b  # x" the first two are written when "b" arrives, and the last two are dropped with
    // the comment. A tab outside quotes comes out as one space.
    int pending_spaces = 0;
    const int line = line_;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '\n') {
        if (quoted) return Fail(line, col_, "unterminated quoted value");
        break;
      }
      // No blank is needed in front of the comment sign: a#b gives "a". A value that contains one
      // has to be quoted.
      if (!quoted && (c == '#' || c == ';')) {
        SkipToLineEnd();
        break;
      }
      if (!quoted && IsBlank(c)) {
        // While nothing has been stored yet, blanks are leading ones and are dropped. Blanks that
        // open a continued line do count once there is text before them.
        if (!out.empty()) ++pending_spaces;
        Next();
        continue;
      }
      // Runs for an opening quote as well, so a pair of empty quotes at the end keeps the blanks
      // before it: a "" gives "a" and one space.
      out.append(static_cast<size_t>(pending_spaces), ' ');
      pending_spaces = 0;
      Next();
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\') {
        if (AtEnd()) return Fail(line_, col_, "backslash at the end of the file");
        // The column of the backslash, taken before Next reads the escaped character, since a
        // newline there would reset the column.
        const int ecol = col_ - 1;
        const char e = Next();
        switch (e) {
          case '\n':
            break;  // the value goes on on the next line
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          default:
            return Fail(line_, ecol, fmt::format("invalid escape {}", base::Quote({&e, 1})));
        }
      } else {
        out += c;
      }
    }
    // Reached when the text ends inside quotes; a newline inside them is already refused in the
    // loop.
    if (quoted) return Fail(line, col_, "unterminated quoted value");
    return {};
  }

  // Owns the normalised text that data_ points into, so it must not change after the constructor.
  // A copied Parser would still have its data_ pointing into the original.
  std::string text_;
  std::string_view data_;
  std::string_view name_;
  size_t pos_ = 0;
  int line_ = 1;
  int col_ = 1;
};

}  // namespace

namespace {

// One network of ParseNetworks.
base::Result<Network> parseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  // Without a slash, find gives npos and the whole text is the address. The copy is needed because
  // inet_pton wants a terminated string, which a view does not promise.
  const std::string address(text.substr(0, slash));
  Network n;
  // A colon decides the family, as every IPv6 form has one and no IPv4 form does. An IPv4 address
  // fills just the first four bytes.
  n.v4 = address.find(':') == std::string::npos;
  if (inet_pton(n.v4 ? AF_INET : AF_INET6, address.c_str(), n.address) != 1) {
    return base::Errorf("invalid address {} in network {}", base::Quote(address),
                        base::Quote(text));
  }
  const int max_bits = n.v4 ? 32 : 128;
  // An address without a prefix length stands for that single host: 32 or 128 bits.
  n.bits = max_bits;
  if (slash != std::string_view::npos) {
    int64_t bits = -1;
    const std::string_view prefix = text.substr(slash + 1);
    // Digits are checked before ParseInt because it would also take "+8" and "0x8". Three
    // characters are enough for 128, and the comparison with max_bits comes last, once bits has
    // been set.
    if (prefix.empty() || prefix.size() > 3 ||
        !std::all_of(prefix.begin(), prefix.end(), IsDigit) || !ParseInt(prefix, bits) ||
        bits > max_bits) {
      return base::Errorf("invalid prefix length in network {}", base::Quote(text));
    }
    n.bits = static_cast<int>(bits);
  }
  for (int i = n.bits; i < max_bits; ++i) {
    if ((n.address[i / 8] >> (7 - i % 8)) & 1) {
      return base::Errorf("network {} has bits set past its prefix length", base::Quote(text));
    }
  }
  return n;
}

// [RRL] values against their ranges: a value outside one is refused rather than bent.
base::Error checkRRL(const AppConfig& cfg, std::string_view name) {
  struct Range {
    std::string_view key;
    int64_t value, min, max;
  };
  // A rate above this means nothing per bucket (one source network asking one name),
  // and it keeps a response's share of a second at least a microsecond.
  constexpr int64_t kMaxRate = 1'000'000;
  const Range ranges[] = {
      {"ResponsesPerSecond", cfg.RRL.ResponsesPerSecond, 0, kMaxRate},
      {"ErrorsPerSecond", cfg.RRL.ErrorsPerSecond, -1, kMaxRate},
      {"Window", cfg.RRL.Window, 1, 3600},
      {"Slip", cfg.RRL.Slip, 0, 10},
      {"IPv4Prefix", cfg.RRL.IPv4Prefix, 0, 32},
      {"IPv6Prefix", cfg.RRL.IPv6Prefix, 0, 128},
      {"TableSize", cfg.RRL.TableSize, 64, 1 << 24},
  };
  // Both bounds are inclusive, and the first value outside its range ends the check.
  for (const Range& r : ranges) {
    if (r.value < r.min || r.value > r.max) {
      return base::Errorf("{}: RRL.{} is {}, outside {} to {}", name, r.key, r.value, r.min, r.max);
    }
  }
  // Parsed only to find mistakes while the file is being read; the list is dropped and the record
  // keeps the text.
  if (auto nets = ParseNetworks(cfg.RRL.Exempt); !nets.ok()) {
    return base::Errorf("{}: RRL.Exempt: {}", name, nets.error().Message());
  }
  return {};
}

}  // namespace

// Splits at spaces, tabs and commas and fails as a whole on the first bad item. Empty text gives
// an empty list.
base::Result<std::vector<Network>> ParseNetworks(std::string_view text) {
  std::vector<Network> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find_first_of(" \t,", pos);
    const std::string_view item =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (item.empty()) continue;
    auto n = parseNetwork(item);
    if (!n.ok()) return n.error();
    out.push_back(*n);
  }
  return out;
}

// Holds the rules that need the finished record, such as those joining two keys, so the order of
// keys in the file does not matter. It reports the first problem, by key name, as line and column
// are no longer known.
base::Error CheckConfig(const AppConfig& cfg, std::string_view name) {
  if (auto err = checkRRL(cfg, name)) return err;
  if (cfg.HTTP.User.empty() && !cfg.HTTP.Password.empty()) {
    return base::Errorf(
        "{}: HTTP.Password is set without HTTP.User (the status interface "
        "would ask for no credentials at all)",
        name);
  }
  // Together with the check above, this leaves two valid states: user and password both set, or
  // both empty.
  if (!cfg.HTTP.User.empty() && cfg.HTTP.Password.empty()) {
    return base::Errorf("{}: HTTP.User {} has an empty HTTP.Password", name,
                        base::Quote(cfg.HTTP.User));
  }
  for (const auto& [key, rate] : {std::pair{"QueryLog", cfg.QueryLog.SampleRate},
                                  std::pair{"AvroLog", cfg.AvroLog.SampleRate}}) {
    if (rate < 1 || rate > kMaxSampleRate) {
      return base::Errorf("{}: {}.SampleRate is {}, outside 1 to {}", name, key, rate,
                          kMaxSampleRate);
    }
  }
  if (cfg.Health.DegradedTTL < 0 || cfg.Health.DegradedTTL > kMaxDegradedTTL) {
    return base::Errorf("{}: Health.DegradedTTL {} is not between 0 and {} seconds", name,
                        cfg.Health.DegradedTTL, kMaxDegradedTTL);
  }
  if (cfg.Targeting.MaxEntries < 1 || cfg.Targeting.MaxEntries > kMaxNetsEntries) {
    return base::Errorf("{}: Targeting.MaxEntries {} is not between 1 and {}", name,
                        cfg.Targeting.MaxEntries, kMaxNetsEntries);
  }
  return {};
}

// The ranges are checked only after a successful parse, when there is a record to look at, and
// they apply to defaults as well as to values from the file.
base::Result<AppConfig> ParseConfig(std::string_view data, std::string_view name) {
  auto cfg = Parser(data, name).Run();
  if (!cfg.ok()) return cfg;
  if (base::Error err = CheckConfig(*cfg, name)) return err;
  return cfg;
}

// Lists the rows in table order. The views point at string literals, so they stay valid for the
// life of the program.
std::vector<std::pair<std::string_view, std::string_view>> KnownKeys() {
  std::vector<std::pair<std::string_view, std::string_view>> keys;
  for (const Key& k : kKeys) keys.emplace_back(k.section, k.name);
  return keys;
}

}  // namespace appconfig
