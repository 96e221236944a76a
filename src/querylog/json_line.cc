#include "querylog/json_line.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "base/json_string.h"

namespace querylog {

namespace {

// Room for a 64-bit integer in decimal, sign included.
constexpr size_t kMaxInt = 20;
// Room for the keys, punctuation and literals of a line (about 300 bytes; kept well
// above it so that a new key cannot outgrow it unnoticed).
constexpr size_t kFixedBytes = 1024;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes at a position sized beforehand (JSONBound): a line costs one size check of
// the output, not one per token.
class lineWriter {
 public:
  explicit lineWriter(char* p) : p_(p) {}
  char* End() const { return p_; }

  // A literal token (a key with its punctuation).
  template <size_t N>
  void Raw(const char (&text)[N]) {
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void Text(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Int(int64_t v) {
    if (v == -1) {  // no client-subnet scope
      Raw("-1");
      return;
    }
    if (v >= 0 && v < 100) {  // the usual counts, codes and rates
      if (v < 10) {
        *p_++ = static_cast<char>('0' + v);
      } else {
        std::memcpy(p_, kDigitPairs + 2 * v, 2);
        p_ += 2;
      }
      return;
    }
    const fmt::format_int f(v);
    std::memcpy(p_, f.data(), f.size());
    p_ += f.size();
  }
  void String(std::string_view s) { p_ = base::WriteJSONString(p_, s); }
  void Bool(bool b) {
    if (b) {
      Raw("true");
    } else {
      Raw("false");
    }
  }
  // A list never filled is null.
  void List(const EntryView::List& list) {
    if (!list) {
      Raw("null");
      return;
    }
    *p_++ = '[';
    for (size_t k = 0; k < list->size(); ++k) {
      if (k > 0) *p_++ = ',';
      String((*list)[k]);
    }
    *p_++ = ']';
  }

  static size_t MaxList(const EntryView::List& list) {
    size_t n = 2;
    if (list) {
      for (std::string_view s : *list) n += base::MaxJSONString(s) + 1;
    }
    return n;
  }

 private:
  char* p_;
};

// A run of keys and values that stays the same from entry to entry, written once from
// the two texts it holds and kept with them; Get remakes it when either differs.
class constantPart {
 public:
  template <typename Make>
  std::string_view Get(std::string_view x, std::string_view y, Make&& make) {
    if (!made_ || x != x_ || y != y_) {
      x_.assign(x);
      y_.assign(y);
      text_.resize(kFixedBytes + base::MaxJSONString(x) + base::MaxJSONString(y));
      lineWriter w(text_.data());
      make(w);
      text_.resize(static_cast<size_t>(w.End() - text_.data()));
      made_ = true;
    }
    return text_;
  }

 private:
  bool made_ = false;
  std::string x_, y_, text_;
};

// Per thread: the host name and zone part, and the version and instance part.
struct constantParts {
  constantPart head, middle;
};

constantParts& parts() {
  thread_local constantParts p;
  return p;
}

}  // namespace

size_t JSONBound(const EntryView& e) {
  return kFixedBytes + 9 * kMaxInt + base::MaxJSONString(e.Hostname) +
         base::MaxJSONString(e.Origin) + base::MaxJSONString(e.Name) +
         lineWriter::MaxList(e.Targets) + lineWriter::MaxList(e.AnswerData) +
         base::MaxJSONString(e.LabelName) + base::MaxJSONString(e.RemoteAddr) +
         base::MaxJSONString(e.ClientAddr) + base::MaxJSONString(e.Version) +
         base::MaxJSONString(e.Server) + base::MaxJSONString(e.Country) +
         base::MaxJSONString(e.Continent) + base::MaxJSONString(e.Region) +
         base::MaxJSONString(e.Net) + base::MaxJSONString(e.Matched) +
         base::MaxJSONString(e.RateLimited);
}

char* WriteJSON(char* out, const EntryView& e) {
  constantParts& p = parts();
  lineWriter w(out);
  w.Raw("{\"Time\":");
  const char* const time_text = w.End();
  w.Int(e.Time);
  const std::string_view time_digits(time_text, static_cast<size_t>(w.End() - time_text));
  w.Text(p.head.Get(e.Hostname, e.Origin, [&e](lineWriter& h) {
    if (!e.Hostname.empty()) {
      h.Raw(",\"Hostname\":");
      h.String(e.Hostname);
    }
    h.Raw(",\"Origin\":");
    h.String(e.Origin);
    h.Raw(",\"Name\":");
  }));
  w.String(e.Name);
  w.Raw(",\"Qtype\":");
  w.Int(e.Qtype);
  w.Raw(",\"Rcode\":");
  w.Int(e.Rcode);
  w.Raw(",\"Answers\":");
  w.Int(e.AnswerCount);
  w.Raw(",\"Targets\":");
  w.List(e.Targets);
  w.Raw(",\"AnswerData\":");
  w.List(e.AnswerData);
  w.Raw(",\"LabelName\":");
  w.String(e.LabelName);
  w.Raw(",\"RemoteAddr\":");
  w.String(e.RemoteAddr);
  w.Raw(",\"ClientAddr\":");
  w.String(e.ClientAddr);
  w.Raw(",\"HasECS\":");
  w.Bool(e.HasECS);
  w.Raw(",\"IsTCP\":");
  w.Bool(e.IsTCP);
  w.Text(p.middle.Get(e.Version, e.Server, [&e](lineWriter& m) {
    m.Raw(",\"Version\":");
    m.String(e.Version);
    m.Raw(",\"Server\":");
    m.String(e.Server);
    m.Raw(",\"Country\":");
  }));
  w.String(e.Country);
  w.Raw(",\"Continent\":");
  w.String(e.Continent);
  w.Raw(",\"Region\":");
  w.String(e.Region);
  w.Raw(",\"ASN\":");
  w.Int(e.ASN);
  w.Raw(",\"Net\":");
  w.String(e.Net);
  w.Raw(",\"EcsScope\":");
  w.Int(e.EcsScope);
  w.Raw(",\"Matched\":");
  w.String(e.Matched);
  w.Raw(",\"HealthDropped\":");
  w.Int(e.HealthDropped);
  w.Raw(",\"Degraded\":");
  w.Bool(e.Degraded);
  w.Raw(",\"RateLimited\":");
  w.String(e.RateLimited);
  w.Raw(",\"TimeMicros\":");
  if (e.Time >= 1000 && e.TimeMicros == e.Time / 1000) {
    w.Text(time_digits.substr(0, time_digits.size() - 3));  // Time's digits but the last three
  } else {
    w.Int(e.TimeMicros);
  }
  w.Raw(",\"SampleRate\":");
  w.Int(e.SampleRate);
  w.Raw("}");
  return w.End();
}

void AppendJSON(std::string& out, const EntryView& e) {
  const size_t old = out.size();
  out.resize(old + JSONBound(e));
  out.resize(static_cast<size_t>(WriteJSON(out.data() + old, e) - out.data()));
}

void AppendJSON(std::string& out, const Entry& e) { AppendJSON(out, EntryViewOf(e).view()); }

}  // namespace querylog
