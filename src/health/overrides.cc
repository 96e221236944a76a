// Override files: globs, times, the rules, and the file read when it changes.
#include "health/overrides.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "applog/log.h"
#include "base/strings.h"
#include "base/text_forms.h"
#include "health/statuses.h"

namespace health {

// Compiles in one pass from left to right, each step leaving `i` on the next unread pattern byte.
// A set's token holds an index into sets_, so "a*[0-9]" becomes a byte, a star and set 0. An empty
// pattern gives no tokens and matches only empty text.
base::Result<Glob> Glob::Compile(std::string_view p) {
  Glob g;
  g.pattern_ = std::string(p);
  size_t i = 0;
  const size_t n = p.size();
  // The byte at `j` of the pattern, "\" escapes taken; advances `j` past it.
  auto literal = [&p, n](size_t& j) -> base::Result<uint8_t> {
    // The caller must have checked that `j` is inside the pattern. An escape takes two bytes and
    // yields the second, whatever it is.
    if (p[j] == '\\') {
      if (j + 1 >= n) return base::Error::New("a \"\\\" at the end");
      j += 2;
      return static_cast<uint8_t>(p[j - 1]);
    }
    return static_cast<uint8_t>(p[j++]);
  };
  while (i < n) {
    const char c = p[i];
    if (c == '*') {
      // Consecutive stars are one: matching never backs up over a run of them.
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::kStar) {
        g.tokens_.push_back({Token::kStar});
      }
      ++i;
    } else if (c == '?') {
      g.tokens_.push_back({Token::kAnyByte});
      ++i;
    } else if (c == '[') {
      const size_t open = i;
      size_t j = i + 1;
      bool negate = false;
      if (j < n && (p[j] == '!' || p[j] == '^')) {
        negate = true;
        ++j;
      }
      std::bitset<256> set;
      // `first` lets a "]" directly after the opening (or after the negation) be a member: "[]a]"
      // holds "]" and "a", while "[]" is left open.
      for (bool first = true;; first = false) {
        if (j >= n) return base::Errorf("the set at offset {} is left open", open);
        if (p[j] == ']' && !first) break;
        if (p[j] == '[' && j + 1 < n && (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
          return base::Errorf("the set at offset {} holds a class; name the bytes instead", open);
        }
        auto lo = literal(j);
        if (!lo.ok()) return lo.error();
        // A "-" makes a range only between two members. Before the closing "]" it is an ordinary
        // byte, so "[a-]" holds "a" and "-".
        if (j + 1 < n && p[j] == '-' && p[j + 1] != ']') {
          ++j;
          auto hi = literal(j);
          if (!hi.ok()) return hi.error();
          if (*hi < *lo) return base::Errorf("the set at offset {} has a reversed range", open);
          // The counter is wider than a byte: a range ending at 255 would never finish with a
          // uint8_t.
          for (unsigned b = *lo; b <= *hi; ++b) set.set(b);
        } else {
          set.set(*lo);
        }
      }
      // Flipped once all members are in, so "[!a]" takes the 255 other byte values.
      if (negate) set.flip();
      // The index is read before the push below, which puts the set in exactly that slot.
      g.tokens_.push_back({Token::kSet, 0, static_cast<uint16_t>(g.sets_.size())});
      g.sets_.push_back(set);
      i = j + 1;
    } else {
      auto b = literal(i);
      if (!b.ok()) return b.error();
      g.tokens_.push_back({Token::kByte, *b});
    }
  }
  return g;
}

// Tests one token that takes one byte. Match handles stars before it calls this, so the star case
// is never a real match.
bool Glob::matchToken(const Token& t, uint8_t c) const {
  switch (t.kind) {
    case Token::kByte:
      return t.byte == c;
    case Token::kAnyByte:
      return true;
    case Token::kSet:
      return sets_[t.set].test(c);
    case Token::kStar:
      return false;
  }
  return false;
}

// The pattern must cover the whole text. "a*bc" on "abbc": the star first takes nothing, "b"
// matches, then "c" fails on the second "b"; the star takes one byte, and "bc" matches the rest.
bool Glob::Match(std::string_view text) const {
  // Every token but a star takes exactly one byte, so on a mismatch only the last star
  // needs to take one more byte: no earlier choice can do better.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t t = 0, s = 0;
  size_t star = kNone, star_s = 0;
  while (s < text.size()) {
    // Tested before matchToken, which refuses a star. The star starts out taking no bytes; its
    // place and the text position are kept for a later retry.
    if (t < tokens_.size() && tokens_[t].kind == Token::kStar) {
      star = t++;
      star_s = s;
    } else if (t < tokens_.size() && matchToken(tokens_[t], static_cast<uint8_t>(text[s]))) {
      ++t;
      ++s;
    } else if (star != kNone) {
      // Retry just after the star, with the star taking one byte more than at the last try.
      t = star + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::kStar) ++t;
  // Tokens left over mean the text was too short: "a?" does not match "a".
  return t == tokens_.size();
}

namespace {

// `width` decimal digits at `pos`; advances it.
bool Digits(std::string_view s, size_t& pos, size_t width, int& out) {
  // On failure `pos` stays where it was, but `out` may already hold part of the number; callers
  // must not use it.
  if (pos + width > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < width; ++k) {
    const char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

// Takes one byte that is `a`, or `b` when one is given; `b` 0 means there is no alternative.
bool Expect(std::string_view s, size_t& pos, char a, char b = 0) {
  if (pos >= s.size() || (s[pos] != a && (b == 0 || s[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

// Reads the fields strictly from left to right through `pos`, then checks their ranges and
// converts to UTC. The zone is mandatory, since a time without one names no single moment.
base::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  const auto bad = [s] {
    return base::Errorf("{} is not an RFC 3339 time (2026-12-18T08:00:00Z)",
                        base::Quote(s.substr(0, 64)));
  };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  // The chain stops at the first mismatch and returns, so the uninitialised fields are never read
  // unless all were filled.
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, day) || !Expect(s, pos, 'T', 't') ||
      !Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) ||
      !Expect(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return bad();
  }
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t ns = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      // Digits past the ninth are consumed but dropped, which also keeps `ns` from overflowing.
      if (pos - start < 9) ns = ns * 10 + (s[pos] - '0');
    }
    if (pos == start) return bad();
    // Scales to nanoseconds: ".25" gives 25 after two digits, and seven multiplications by ten
    // make it 250000000.
    for (size_t k = pos - start; k < 9; ++k) ns *= 10;
    fraction = nanoseconds(ns);
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool minus = s[pos++] == '-';
    int oh, om;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    // The sign covers hours and minutes together: "-05:30" is -330 minutes.
    offset = minutes(oh * 60 + om) * (minus ? -1 : 1);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month lacks, such as February 30. Second 60 is let through for leap
  // seconds and carries over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // The offset is subtracted because local time east of UTC runs ahead: 08:00:00+02:00 is 06:00:00
  // UTC.
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(hour) + minutes(minute) +
                                                 seconds(second) + fraction - offset);
}

namespace {

using Json = nlohmann::json;

// The library's document builder with a bound on nesting (a rule's members are plain
// values; the bound leaves room to name what is wrong with one that is not) and the parse
// error kept as text.
class boundedSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // False turns the library's exceptions off; a bad document ends in parse_error and a false
  // result instead.
  explicit boundedSax(Json& doc) : json_sax_dom_parser(doc, false) {}

  // The depth is checked before the library builds anything, and returning false stops the parse.
  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = std::string(what);
    return false;
  }

  std::string error;

 private:
  // [{"match": {}}] reaches depth 3 and is left for ReadRule to refuse by member name; [{"match":
  // [[]]}] reaches 4 and stops the parse.
  static constexpr int kMaxDepth = 3;  // the list, a rule, one level inside a member
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    error = "nested too deeply: a rule's members are strings";
    return false;
  }
  int depth_ = 0;
};

// The member `name` of a rule as text; absent and null give nullopt.
base::Result<std::optional<std::string>> TextMember(const Json& rule, const char* name,
                                                    size_t max_bytes) {
  // Two layers of result: an error means the member is present but unusable, nullopt that it was
  // not given. The caller decides whether that is allowed.
  const auto it = rule.find(name);
  if (it == rule.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return base::Errorf("{} must be a string", name);
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() > max_bytes) return base::Errorf("{} is longer than {} bytes", name, max_bytes);
  return std::optional<std::string>(text);
}

base::Result<OverrideRule> ReadRule(const Json& rule) {
  if (!rule.is_object()) return base::Error::New("a rule must be a JSON object");
  for (const auto& [key, value] : rule.items()) {
    // Unknown members fail the rule, so a misspelt "until" cannot silently leave an override
    // without its end time.
    if (key != "match" && key != "status" && key != "until" && key != "note") {
      return base::Errorf("unknown member {} (match, status, until, note)",
                          base::Quote(std::string_view(key).substr(0, 64)));
    }
  }
  OverrideRule out;
  auto match = TextMember(rule, "match", kMaxOverridePatternBytes);
  if (!match.ok()) return match.error();
  if (!*match || (*match)->empty()) return base::Error::New("match is missing or empty");
  auto glob = Glob::Compile(**match);
  if (!glob.ok()) return base::Errorf("match {}: {}", base::Quote(**match), glob.error());
  out.match = std::move(*glob);
  auto status = TextMember(rule, "status", 16);
  // The order matters: the result must be good and hold a text before the text is compared. Every
  // failure here gives the same message.
  if (!status.ok() || !*status || (**status != "down" && **status != "up")) {
    return base::Error::New("status must be \"down\" or \"up\"");
  }
  out.up = **status == "up";
  auto until = TextMember(rule, "until", 64);
  if (!until.ok()) return until.error();
  if (*until) {
    auto t = ParseRFC3339(**until);
    if (!t.ok()) return base::Errorf("until: {}", t.error());
    out.until = *t;
    out.until_text = **until;
  }
  auto note = TextMember(rule, "note", kMaxOverrideNoteBytes);
  if (!note.ok()) return note.error();
  if (*note) out.note = std::move(**note);
  return out;
}

}  // namespace

// All or nothing: one bad rule refuses the whole list, so a file is never half applied. Rules keep
// their order in the file, and errors count them from 1.
base::Result<OverrideRules> ParseOverrideFile(std::string_view text) {
  if (text.size() > kMaxOverrideFileBytes) {
    return base::Errorf("larger than {} bytes", kMaxOverrideFileBytes);
  }
  Json doc;
  boundedSax sax(doc);
  // The last argument makes the parse strict: text after the closing bracket is an error.
  if (!Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                       true) ||
      !sax.error.empty()) {
    return base::Error::New(sax.error.empty() ? "not a JSON document" : sax.error);
  }
  if (!doc.is_array()) return base::Error::New("expected a JSON list of rules");
  if (doc.size() > kMaxOverrideRules) {
    return base::Errorf("more than {} rules", kMaxOverrideRules);
  }
  OverrideRules rules;
  rules.reserve(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    auto rule = ReadRule(doc[i]);
    if (!rule.ok()) return base::Errorf("rule {}: {}", i + 1, rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// Starts with an empty rule list rather than a null one, so the rules can be read before the first
// Check. The file is not touched here.
OverrideFile::OverrideFile(std::string path)
    : path_(std::move(path)),
      status_(std::make_shared<const OverrideFileStatus>(
          OverrideFileStatus{path_, std::make_shared<const OverrideRules>(), ""})) {}

// Rules and error go out together in one constant object, so a reader never pairs the rules of one
// look with the error of another.
void OverrideFile::publish(std::shared_ptr<const OverrideRules> rules, std::string error) {
  status_.Publish(std::make_shared<const OverrideFileStatus>(
      OverrideFileStatus{path_, std::move(rules), std::move(error)}));
}

namespace {

// The file's bytes, at most kMaxOverrideFileBytes and one more to tell it is larger.
base::Result<std::string> ReadBounded(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open: {}", base::ErrnoText(errno));
  std::string out;
  char buf[65536];
  // Stops once the limit is passed, by up to one buffer; ParseOverrideFile then refuses the text
  // for its size.
  while (out.size() <= kMaxOverrideFileBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Errorf("read: {}", base::ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// One look at the file. Returns true when OverrideReader must hand the rules to the table: after a
// good read, or when a file that had rules is gone.
bool OverrideFile::Check() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    // No file: no rules, and nothing wrong.
    const std::shared_ptr<const OverrideFileStatus> now = Status();
    if (!stamp_ && now->error.empty()) return false;
    // Forgotten so that a file that comes back is read again, even with the same stamp.
    stamp_.reset();
    const bool had_rules = !now->rules->empty();
    if (had_rules) LOGF("override file {} gone: no overrides", path_);
    publish(std::make_shared<const OverrideRules>(), "");
    return had_rules;
  }
  const base::FileStamp stamp = base::FileStamp::Of(st);
  if (stamp_ == stamp) return false;
  // Stored before the read and whatever its outcome: a broken file is not read at every look, and
  // a change made after the stat is still compared with the older stamp next time.
  stamp_ = stamp;
  base::Result<OverrideRules> rules = [&]() -> base::Result<OverrideRules> {
    auto text = ReadBounded(path_);
    if (!text.ok()) return text.error();
    return ParseOverrideFile(*text);
  }();
  if (!rules.ok()) {
    // Logged once: the next look reads the file again only when it changed.
    LOGF("override file {}: {}; the rules read before stay in force", path_, rules.error());
    // Publishes the same rules again with the new error beside them; false, since the table has
    // nothing to take over.
    publish(Rules(), rules.error().Message());
    return false;
  }
  LOGF("override file {}: {} rules", path_, rules->size());
  publish(std::make_shared<const OverrideRules>(std::move(*rules)), "");
  return true;
}

// Looks at once, then after each wait. A changed file sets new rules in the table; an unchanged
// one still needs a refresh when a rule's time has come.
void OverrideReader(std::stop_token stop, OverrideFile& file, StatusTable& table,
                    std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::system_clock::now();
    if (file.Check()) {
      table.SetOverrides(file.Rules(), now);
    } else if (now >= table.NextOverrideChange()) {
      table.Refresh(now);
    }
    // Until the next look, or the moment the next rule expires if that comes first.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(period);
    // Asked again, because the update above may have moved the next change.
    const auto next = table.NextOverrideChange();
    if (next - now < wait) {
      // Rounded up so the wait does not end just before the expiry: 300.2 ms becomes 301, where
      // 300 would cost an extra turn that finds nothing due.
      wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    }
    // The mutex is local and guards no data; the condition variable needs one to wait on.
    std::unique_lock lock(mu);
    // Wakes early only when stop is requested.
    cv.wait_for(lock, stop, wait, [] { return false; });
  }
}

}  // namespace health
