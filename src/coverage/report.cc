/*
 * Turns coverage results into the report, either as one JSON array or as indented lines for
 * people. WriteZone drives a Checker: the zone-wide warnings go out first, then ForEachName hands
 * over one name at a time, which textName or jsonObject appends to buf_. That buffer is passed to
 * the stream once it reaches the threshold, and again at the end of each zone. The totals and
 * first_object_ last across zones, so one writer makes one document, and Finish must be called
 * once, after the last WriteZone.
 */
#include "coverage/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/json_string.h"
#include "coverage/codes_text.h"
#include "dns/message.h"
#include "targeting/targeting.h"

namespace coverage {

namespace {

// The writer hands its buffer to the stream once it holds this much.
constexpr size_t kFlushBytes = 1 << 16;

std::string_view typeText(uint16_t type) {
  switch (type) {
    case dns::kTypeA:
      return "A";
    case dns::kTypeAAAA:
      return "AAAA";
    case dns::kTypeCNAME:
      return "CNAME";
    default:
      return "";
  }
}

void appendWarnings(std::string& out, const std::vector<Warning>& warnings) {
  out += '[';
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"code\":";
    base::AppendJSONString(out, warnings[i].code);
    out += ",\"message\":";
    base::AppendJSONString(out, warnings[i].message);
    out += '}';
  }
  out += ']';
}

// Codes and outcomes are matched by position: t.outcomes[i] belongs to r.codes[i], so there must
// be at least as many outcomes as codes. With outcomes answer, NODATA, NODATA and `kind` kNoData,
// the second and third codes are listed.
void appendCodes(std::string& out, const NameReport& r, const TypeCoverage& t, Outcome::Kind kind) {
  out += '[';
  bool first = true;
  for (size_t i = 0; i < r.codes.size(); ++i) {
    if (t.outcomes[i].kind != kind) continue;
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, r.codes[i].name);
  }
  out += ']';
}

}  // namespace

void ReportWriter::flush() {
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  buf_.clear();
}

// `t` may be set only together with `r`, because the answers loop and appendCodes read r's codes
// whenever `t` is there. Without `t` the answers and both code lists stay empty, but every key is
// still written.
void ReportWriter::jsonObject(std::string_view zone, const NameReport* r, const TypeCoverage* t,
                              const std::vector<Warning>& warnings) {
  // The separator goes before an object, since at this point it is not known whether another will
  // follow. The first object opens the array instead.
  buf_ += first_object_ ? "[\n" : ",\n";
  first_object_ = false;
  buf_ += "{\"zone\":";
  base::AppendJSONString(buf_, zone);
  buf_ += ",\"name\":";
  base::AppendJSONString(buf_, r != nullptr ? ShownName(r->name) : "");
  buf_ += ",\"type\":";
  base::AppendJSONString(buf_, t != nullptr ? typeText(t->type) : "");
  buf_ += ",\"answers\":{";
  if (t != nullptr) {
    bool first = true;
    for (size_t i = 0; i < r->codes.size(); ++i) {
      const Outcome& o = t->outcomes[i];
      if (o.kind != Outcome::Kind::kAnswer) continue;
      if (!first) buf_ += ',';
      first = false;
      base::AppendJSONString(buf_, r->codes[i].name);
      buf_ += ':';
      // An outcome of kind kAnswer must carry a label, as it is dereferenced here unchecked.
      base::AppendJSONString(buf_, ShownName(o.label->Label));
    }
  }
  buf_ += "},\"nxdomain\":";
  if (t != nullptr) {
    appendCodes(buf_, *r, *t, Outcome::Kind::kNXDomain);
  } else {
    buf_ += "[]";
  }
  buf_ += ",\"nodata\":";
  if (t != nullptr) {
    appendCodes(buf_, *r, *t, Outcome::Kind::kNoData);
  } else {
    buf_ += "[]";
  }
  buf_ += ",\"warnings\":";
  appendWarnings(buf_, warnings);
  buf_ += '}';
  if (buf_.size() >= kFlushBytes) flush();
}

void ReportWriter::textName(const NameReport& r) {
  for (const TypeCoverage& t : r.types) {
    buf_ += fmt::format("  {} {}\n", ShownName(r.name), typeText(t.type));
    // One line per outcome: the answering labels by name with the base label last, then
    // NODATA and NXDOMAIN.
    std::vector<const zones::Label*> labels;
    // Labels are told apart by address, so codes share a line only when their outcomes point at
    // the same Label object.
    for (const Outcome& o : t.outcomes) {
      if (o.kind == Outcome::Kind::kAnswer &&
          std::find(labels.begin(), labels.end(), o.label) == labels.end()) {
        labels.push_back(o.label);
      }
    }
    std::sort(labels.begin(), labels.end(), [&](const zones::Label* a, const zones::Label* b) {
      // When exactly one of the two is the base label, `a` comes first only if `b` is the base. A
      // base "api" thus still follows "api.europe".
      if ((a == r.base) != (b == r.base)) return b == r.base;
      return a->Label < b->Label;
    });
    std::vector<std::pair<std::string, Outcome>> lines;
    for (const zones::Label* l : labels) {
      lines.emplace_back(std::string(ShownName(l->Label)) + (l == r.base ? " (base)" : ""),
                         Outcome{Outcome::Kind::kAnswer, l});
    }
    // These two lines are added whether or not a code has such an outcome; one that matches no
    // code gets an empty text below and is not printed.
    lines.emplace_back("NODATA", Outcome{Outcome::Kind::kNoData, nullptr});
    lines.emplace_back("NXDOMAIN", Outcome{Outcome::Kind::kNXDomain, nullptr});
    for (const auto& [title, outcome] : lines) {
      const std::string codes = GroupByContinent(r.codes, r.layout, t.outcomes, [&](size_t i) {
        return SameOutcome(t.outcomes[i], outcome);
      });
      if (!codes.empty()) buf_ += fmt::format("    {}: {}\n", title, codes);
    }
    for (const Warning& w : t.warnings) buf_ += fmt::format("    {} {}\n", w.code, w.message);
  }
  if (!r.warnings.empty()) {
    buf_ += fmt::format("  {} (no A, AAAA or CNAME records)\n", ShownName(r.name));
    for (const Warning& w : r.warnings) buf_ += fmt::format("    {} {}\n", w.code, w.message);
  }
  if (buf_.size() >= kFlushBytes) flush();
}

size_t ReportWriter::WriteZone(std::string_view name, const zones::Zone& zone,
                               const Options& options) {
  const Checker checker(zone, options);
  const std::vector<Warning> zone_warnings = checker.ZoneWarnings();
  size_t warnings = zone_warnings.size();
  size_t names = 0;
  ++zones_;

  if (format_ == Format::kJSON) {
    jsonObject(name, nullptr, nullptr, zone_warnings);
  } else {
    buf_ +=
        fmt::format("zone {} (targeting '{}')\n", name, targeting::String(zone.Options.Targeting));
    for (const Warning& w : zone_warnings) buf_ += fmt::format("  {} {}\n", w.code, w.message);
  }

  checker.ForEachName([&](const NameReport& r) {
    ++names;
    // Warnings sit in two places, on the name and on each of its types, and both count towards the
    // zone's total in either format.
    warnings += r.warnings.size();
    for (const TypeCoverage& t : r.types) warnings += t.warnings.size();
    if (format_ == Format::kText) {
      textName(r);
      return;
    }
    for (const TypeCoverage& t : r.types) jsonObject(name, &r, &t, t.warnings);
    if (!r.warnings.empty()) jsonObject(name, &r, nullptr, r.warnings);
  });

  // A JSON reader can tell this case from the zone's object standing alone, so only the text says
  // it.
  if (format_ == Format::kText && names == 0) buf_ += "  no names with variants\n";
  names_ += names;
  warnings_ += warnings;
  flush();
  return warnings;
}

void ReportWriter::Finish() {
  if (format_ == Format::kJSON) {
    // If first_object_ is still true, no "[" was written and the whole empty array is due.
    // Otherwise the newline ends the last object, which was left open for a comma.
    buf_ += first_object_ ? "[]\n" : "\n]\n";
  } else {
    buf_ += fmt::format("{} zone{}, {} name{} with variants, {} warning{}\n", zones_,
                        zones_ == 1 ? "" : "s", names_, names_ == 1 ? "" : "s", warnings_,
                        warnings_ == 1 ? "" : "s");
  }
  // The first call moves buf_ into the stream, the second empties the stream's own buffer; in the
  // other order the closing text could stay behind.
  flush();
  out_.flush();
}

}  // namespace coverage
