/*
 * Converts field by field between an owning Entry and the EntryView that loggers take. EntryViewOf
 * goes one way without copying text, keeping only the arrays of list views in itself, while
 * ToEntry copies all the texts, so its result no longer depends on the view's buffers. A field
 * added to both structs must be added to both conversions too, or it silently keeps its default
 * value.
 */
#include "querylog/entry.h"

namespace querylog {

namespace {

// The returned span points into `views`, so that vector must stay alive and unchanged for as long
// as the list is used.
EntryView::List viewList(const std::optional<std::vector<std::string>>& list,
                         std::vector<std::string_view>& views) {
  // A missing list stays distinct from an empty one, which comes back as a span of size 0.
  if (!list) return std::nullopt;
  views.assign(list->begin(), list->end());
  return std::span<const std::string_view>(views);
}

std::optional<std::vector<std::string>> ownedList(const EntryView::List& list) {
  if (!list) return std::nullopt;
  return std::vector<std::string>(list->begin(), list->end());
}

}  // namespace

EntryViewOf::EntryViewOf(const Entry& e) {
  EntryView& v = view_;
  v.Time = e.Time;
  v.Hostname = e.Hostname;
  v.Origin = e.Origin;
  v.Name = e.Name;
  v.Qtype = e.Qtype;
  v.Rcode = e.Rcode;
  v.AnswerCount = e.AnswerCount;
  // Each list needs its own vector: sharing one would overwrite the views that the first span
  // points at.
  v.Targets = viewList(e.Targets, targets_);
  v.AnswerData = viewList(e.AnswerData, answer_data_);
  v.LabelName = e.LabelName;
  v.RemoteAddr = e.RemoteAddr;
  v.ClientAddr = e.ClientAddr;
  v.HasECS = e.HasECS;
  v.IsTCP = e.IsTCP;
  v.Version = e.Version;
  v.Server = e.Server;
  v.Country = e.Country;
  v.Continent = e.Continent;
  v.Region = e.Region;
  v.ASN = e.ASN;
  v.Net = e.Net;
  v.EcsScope = e.EcsScope;
  v.Matched = e.Matched;
  v.HealthDropped = e.HealthDropped;
  v.Degraded = e.Degraded;
  v.RateLimited = e.RateLimited;
  v.TimeMicros = e.TimeMicros;
  v.SampleRate = e.SampleRate;
}

Entry ToEntry(const EntryView& v) {
  Entry e;
  e.Time = v.Time;
  e.Hostname = v.Hostname;
  e.Origin = v.Origin;
  e.Name = v.Name;
  e.Qtype = v.Qtype;
  e.Rcode = v.Rcode;
  e.AnswerCount = v.AnswerCount;
  e.Targets = ownedList(v.Targets);
  e.AnswerData = ownedList(v.AnswerData);
  e.LabelName = v.LabelName;
  e.RemoteAddr = v.RemoteAddr;
  e.ClientAddr = v.ClientAddr;
  e.HasECS = v.HasECS;
  e.IsTCP = v.IsTCP;
  e.Version = v.Version;
  e.Server = v.Server;
  e.Country = v.Country;
  e.Continent = v.Continent;
  e.Region = v.Region;
  e.ASN = v.ASN;
  e.Net = v.Net;
  e.EcsScope = v.EcsScope;
  e.Matched = v.Matched;
  e.HealthDropped = v.HealthDropped;
  e.Degraded = v.Degraded;
  e.RateLimited = v.RateLimited;
  e.TimeMicros = v.TimeMicros;
  e.SampleRate = v.SampleRate;
  return e;
}

}  // namespace querylog
