#include "querylog/json_line.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json_string.h"

namespace querylog {

namespace {

// Room for a 64-bit integer in decimal, sign included.
constexpr size_t kMaxInt = 20;
// Room for the keys, punctuation and literals of a line (about 300 bytes; kept well
// above it so that a new key cannot outgrow it unnoticed).
constexpr size_t kFixedBytes = 1024;

// Writes into a buffer sized once from the entry (Bound): a line costs one resize of
// the output instead of an append, with its length and capacity checks, per token.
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
  void Int(int64_t v) {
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
  void List(const std::optional<std::vector<std::string>>& list) {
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

  static size_t MaxList(const std::optional<std::vector<std::string>>& list) {
    size_t n = 2;
    if (list) {
      for (const std::string& s : *list) n += base::MaxJSONString(s) + 1;
    }
    return n;
  }

 private:
  char* p_;
};

size_t Bound(const Entry& e) {
  return kFixedBytes + 9 * kMaxInt + base::MaxJSONString(e.Hostname) +
         base::MaxJSONString(e.Origin) + base::MaxJSONString(e.Name) +
         lineWriter::MaxList(e.Targets) + lineWriter::MaxList(e.AnswerData) +
         base::MaxJSONString(e.LabelName) + base::MaxJSONString(e.RemoteAddr) +
         base::MaxJSONString(e.ClientAddr) + base::MaxJSONString(e.Version) +
         base::MaxJSONString(e.Server) + base::MaxJSONString(e.Country) +
         base::MaxJSONString(e.Continent) + base::MaxJSONString(e.Region) +
         base::MaxJSONString(e.Matched) + base::MaxJSONString(e.RateLimited);
}

}  // namespace

void AppendJSON(std::string& out, const Entry& e) {
  const size_t old = out.size();
  out.resize(old + Bound(e));
  lineWriter w(out.data() + old);
  w.Raw("{\"Time\":");
  w.Int(e.Time);
  if (!e.Hostname.empty()) {
    w.Raw(",\"Hostname\":");
    w.String(e.Hostname);
  }
  w.Raw(",\"Origin\":");
  w.String(e.Origin);
  w.Raw(",\"Name\":");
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
  w.Raw(",\"Version\":");
  w.String(e.Version);
  w.Raw(",\"Server\":");
  w.String(e.Server);
  w.Raw(",\"Country\":");
  w.String(e.Country);
  w.Raw(",\"Continent\":");
  w.String(e.Continent);
  w.Raw(",\"Region\":");
  w.String(e.Region);
  w.Raw(",\"ASN\":");
  w.Int(e.ASN);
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
  w.Int(e.TimeMicros);
  w.Raw(",\"SampleRate\":");
  w.Int(e.SampleRate);
  w.Raw("}");
  out.resize(static_cast<size_t>(w.End() - out.data()));
}

}  // namespace querylog
