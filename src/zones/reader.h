// The zone file reader's inner parts: its state and problem list, the conversions of
// single JSON values and the record values of each type. ReadZoneFile (zone.h) is the
// entry point; this header is for the reader's own files and its tests.
//
// Reading never stops at the first problem: each problem is appended to the reader's
// list as fatal (the zone is rejected) or as a warning (logged), with the position
// where it lies.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "typeutil/typeutil.h"
#include "zones/zone.h"

namespace zones {

using Json = typeutil::Json;

// Where a problem lies: a label as written in the file, a member of its object, and
// the record's place in that member's list (from 1; 0 when not a single record).
struct Position {
  std::string label;
  std::string key;
  int n = 0;

  // "label '%s': %s record %d", "label '%s': %s" or "label '%s'".
  std::string String() const;
};

struct problem {
  base::Error err;
  bool fatal = false;
};

// The fixed error behind every internal fault caught while reading a zone.
const base::Error& ErrInternalReading();

// A record value: a JSON value, or an entry of an object given in the names form.
struct RecordValue {
  const Json* json = nullptr;
  const nameValue* entry = nullptr;
};
// The kind's name for messages: typeutil::JSONType, or "object entry".
std::string KindName(const RecordValue& v);

// The kinds `as` accepts.
enum class Kind { String, Boolean, Object };
// The value if it is exactly of that kind, else "expected %s, got %s".
base::Result<std::string> asString(const Json& v);
base::Result<bool> asBool(const Json& v);
// An SOA serial: an integer from 0 to 4294967295, as a JSON number or as decimal digits
// in a text; anything else (negative, fractional, larger, another kind) is
// "%v is not an integer from 0 to 4294967295".
base::Result<uint32_t> asSerial(const Json& v);
base::Result<const Json*> asObject(const Json& v);
base::Error as(Kind kind, const RecordValue& v);

// When `obj` has the member `name`, converts its value (null included) with `conv`:
// on success `dst` takes the result; on failure the error is "%s: %w" and `dst` keeps
// its value. A missing member is no error.
template <typename T, typename Conv>
base::Error setField(T& dst, const Json& obj, std::string_view name, Conv&& conv) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  if (it == obj.end()) return {};
  auto r = conv(*it);
  if (!r.ok()) return base::Wrapf(r.error(), "{}: {}", name, r.error());
  dst = std::move(r.value());
  return {};
}

// The member read strictly as text; a missing member is "missing '%s'".
base::Result<std::string> stringField(const Json& obj, std::string_view name);

struct StringWeight {
  std::string text;
  int32_t weight = 0;
};
// [value, weight]: the value (a text) and the weight (number or text, via Int).
base::Result<StringWeight> getStringWeight(const Json& arr);

// "" or "%d is negative".
std::string ttlProblem(int32_t ttl);

class zoneReader {
 public:
  explicit zoneReader(Zone& z) : zone(z) {}

  Zone& zone;
  std::vector<problem> problems;
  // The most labels "data" may hold; 0: no limit. A file above it is one fatal problem
  // and none of its labels are read.
  size_t max_labels = 0;

  void addFatal(base::Error err) { problems.push_back({std::move(err), true}); }
  void addWarning(base::Error err) { problems.push_back({std::move(err), false}); }
  template <typename... Args>
  void errorf(fmt::format_string<Args...> f, Args&&... args) {
    addFatal(base::Errorf(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warnf(fmt::format_string<Args...> f, Args&&... args) {
    addWarning(base::Errorf(f, std::forward<Args>(args)...));
  }
  // No error: true. An error: the fatal problem "<position>: <error>", false.
  bool checkAt(const Position& pos, const base::Error& err);
  // The warning "<position>: <message>".
  template <typename... Args>
  void warnAt(const Position& pos, fmt::format_string<Args...> f, Args&&... args) {
    warnAtError(pos, base::Errorf(f, std::forward<Args>(args)...));
  }
  void warnAtError(const Position& pos, const base::Error& err);

  // The whole document: JSON, top-level members, then the labels.
  void parse(std::string_view bytes);
  void readLogging(const Json& v);
  void readData(const Json* data);
  void readHealth(const Position& pos, Label& label, const Json& v);

  // A member as an unsigned 16-bit value (missing or null: 0); fractions and values out
  // of range are warnings.
  base::Result<uint16_t> uint16Field(const Position& pos, const Json& obj, std::string_view name);
  // [value, weight] with warnings for an ignored weight and extra elements.
  base::Result<StringWeight> stringWeight(const Position& pos, const Json& arr);
  // The value of one record type of a label: stores the label's records of the type.
  void readRecords(const Position& pos, Label& label, dns::WireName owner, uint16_t type,
                   const Json& value);
  // One record value. `pos` carries the record's number.
  base::Result<Record> readRecord(const Position& pos, dns::WireName owner, uint16_t type,
                                  const RecordValue& value);

  // One record value as every type's reader sees it.
  struct RecordInput {
    const Position& pos;
    const RecordValue& value;
    const Json* obj;       // the value, when it is an object
    const Json* arr;       // the value, when it is an array
    const Json* text;      // the value, when it is a string
    std::string_view key;  // the type's key in the zone file ("a", "mx", ...)
  };
  // The readers of each type: they fill `rec` (RDATA, text, weight, health key) or
  // return the record's fatal problem; warnings go to the problem list.
  base::Error readAddress(const RecordInput& in, Record& rec);  // A and AAAA
  base::Error readPTR(const RecordInput& in, Record& rec);
  base::Error readNS(const RecordInput& in, Record& rec);
  base::Error readAlias(const RecordInput& in, Record& rec);
  base::Error readCNAME(const RecordInput& in, Record& rec);
  base::Error readMX(const RecordInput& in, Record& rec);
  base::Error readTXT(const RecordInput& in, Record& rec);  // TXT and SPF
  base::Error readSRV(const RecordInput& in, Record& rec);
  // The object and array forms A, AAAA and PTR share: {"ip" or "<key>", "weight",
  // "health"} and [value, weight]. The object's "<key>" member is read when "ip" gives
  // nothing, or always with `key_always`. False when the value has neither form.
  base::Result<bool> readValueAndWeight(const RecordInput& in, Record& rec, std::string& target,
                                        bool key_always);

 private:
  void parseDocument(std::string_view bytes);
  void readTopLevel(const Json& doc);
  void readLabel(const std::string& name, const Json& value);
  void completeLabels();
  // `text` in wire form, kept by the zone; "<what> is not a valid DNS name: ..." when it
  // cannot be a DNS name.
  base::Result<dns::WireName> storeName(std::string_view text, std::string_view what);
  bool origin_valid_ = true;
};

}  // namespace zones
