#include "querylog/json_line.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/json_string.h"

namespace querylog {

namespace {

void AppendInt(std::string& out, int64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

void AppendList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t k = 0; k < list->size(); ++k) {
    if (k > 0) out += ',';
    base::AppendJSONString(out, (*list)[k]);
  }
  out += ']';
}

}  // namespace

void AppendJSON(std::string& out, const Entry& e) {
  out += "{\"Time\":";
  AppendInt(out, e.Time);
  if (!e.Hostname.empty()) {
    out += ",\"Hostname\":";
    base::AppendJSONString(out, e.Hostname);
  }
  out += ",\"Origin\":";
  base::AppendJSONString(out, e.Origin);
  out += ",\"Name\":";
  base::AppendJSONString(out, e.Name);
  out += ",\"Qtype\":";
  AppendInt(out, e.Qtype);
  out += ",\"Rcode\":";
  AppendInt(out, e.Rcode);
  out += ",\"Answers\":";
  AppendInt(out, e.AnswerCount);
  out += ",\"Targets\":";
  AppendList(out, e.Targets);
  out += ",\"AnswerData\":";
  AppendList(out, e.AnswerData);
  out += ",\"LabelName\":";
  base::AppendJSONString(out, e.LabelName);
  out += ",\"RemoteAddr\":";
  base::AppendJSONString(out, e.RemoteAddr);
  out += ",\"ClientAddr\":";
  base::AppendJSONString(out, e.ClientAddr);
  out += e.HasECS ? ",\"HasECS\":true" : ",\"HasECS\":false";
  out += e.IsTCP ? ",\"IsTCP\":true" : ",\"IsTCP\":false";
  out += ",\"Version\":";
  base::AppendJSONString(out, e.Version);
  out += '}';
}

}  // namespace querylog
