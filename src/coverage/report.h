// The coverage report as the command prints it: text for people, or one JSON document.
//
// JSON: an array with one object per zone, name and type:
//   {"zone": ..., "name": ..., "type": "A", "answers": {code: label}, "nxdomain": [codes],
//    "nodata": [codes], "warnings": [{"code": "W1", "message": ...}]}
// Each zone starts with an object whose name and type are empty, which holds the
// zone-wide warnings (W3, W4); the apex is named "@". A name whose variants hold none of
// A, AAAA and CNAME gets one object of empty type for its W2 warnings.
//
// Reports are written as they are computed, a name at a time, so the output of a large
// zone never sits in memory whole.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "coverage/coverage.h"

namespace coverage {

enum class Format { kText, kJSON };

class ReportWriter {
 public:
  ReportWriter(std::ostream& out, Format format) : out_(out), format_(format) {}
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // Checks `zone`, served as `name`, and writes its report. Returns its number of warnings.
  size_t WriteZone(std::string_view name, const zones::Zone& zone, const Options& options);
  // Ends the document: JSON's closing bracket (an empty array when no zone was written),
  // in text a line with the totals.
  void Finish();

  size_t warnings() const { return warnings_; }

 private:
  void jsonObject(std::string_view zone, const NameReport* r, const TypeCoverage* t,
                  const std::vector<Warning>& warnings);
  void textName(const NameReport& r);
  void flush();

  std::ostream& out_;
  Format format_;
  std::string buf_;
  bool first_object_ = true;
  size_t zones_ = 0;
  size_t names_ = 0;
  size_t warnings_ = 0;
};

}  // namespace coverage
