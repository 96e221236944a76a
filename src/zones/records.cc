// Record values of a zone file: the problem list, the conversions of single values and
// the shapes each record type accepts.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text_forms.h"
#include "zones/picker.h"
#include "zones/reader.h"

namespace zones {

namespace {

// A record's data length is a 16-bit field on the wire: longer data could never be
// sent, so the name would never be answered.
constexpr size_t kMaxRdataBytes = 65535;
constexpr int32_t kMaxWeightTotal = std::numeric_limits<int32_t>::max();
constexpr int32_t kMaxUint16 = 65535;

// Linear search of recordTypes; a type without a row gives an empty key. readRecord puts the
// result in RecordInput::key, where it serves both as a member name and as the type's name in
// messages.
std::string_view KeyForType(uint16_t type) {
  for (const auto& rt : recordTypes) {
    if (rt.type == type) return rt.key;
  }
  return {};
}

// Changes ASCII letters only, independent of the locale: "aaaa" becomes "AAAA". Used for type
// names in messages.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string Position::String() const {
  if (n > 0) return fmt::format("label '{}': {} record {}", label, key, n);
  if (!key.empty()) return fmt::format("label '{}': {}", label, key);
  return fmt::format("label '{}'", label);
}

const base::Error& ErrInternalReading() {
  // Built on the first call and shared by later ones, so the reference stays valid and no other
  // static initializer can run ahead of it.
  static const base::Error err = base::Error::Sentinel("internal error reading zone");
  return err;
}

std::string KindName(const RecordValue& v) {
  // The entry is tested first because a names-form value has no JSON behind it. With both pointers
  // null the kind is "null".
  if (v.entry != nullptr) return "object entry";
  return v.json != nullptr ? typeutil::JSONType(*v.json) : "null";
}

base::Result<std::string> asString(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return base::Errorf("expected string, got {}", typeutil::JSONType(v));
}

base::Result<bool> asBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return base::Errorf("expected boolean, got {}", typeutil::JSONType(v));
}

base::Result<uint32_t> asSerial(const Json& v) {
  static constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const auto refuse = [&v] {
    // Integers as written: %v would give 4294967296 as 4.294967296e+09.
    std::string shown = typeutil::FormatV(v);
    // Quoted, so a refused text can be told from a refused number.
    if (v.is_string()) shown = base::Quote(v.get_ref<const std::string&>());
    if (v.is_number_unsigned()) shown = std::to_string(v.get<uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned()) shown = std::to_string(v.get<int64_t>());
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // The bound keeps the cast within int64_t. 4294967296.0 is shown as 4294967296; larger
      // magnitudes and fractions keep the FormatV form.
      if (std::trunc(d) == d && std::fabs(d) < 1e18)
        shown = std::to_string(static_cast<int64_t>(d));
    }
    return base::Errorf("{} is not an integer from 0 to {}", shown, kMax);
  };
  // Must come before the is_number_integer test, which is true for unsigned numbers too: reading
  // those as int64_t could turn a huge value negative.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > kMax) return refuse();
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    // The sign is tested first, so the cast to unsigned sees non-negative values only.
    if (n < 0 || static_cast<uint64_t>(n) > kMax) return refuse();
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_float()) {
    // 2024121401.0 and 2.024121401e9 name an integer; 1.5 does not.
    const double d = v.get<double>();
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well. The range must hold before the cast below, since converting an out-of-range double to
    // an integer is undefined.
    if (!(d >= 0 && d <= static_cast<double>(kMax)) || std::trunc(d) != d) return refuse();
    return static_cast<uint32_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    uint64_t n = 0;
    const char* end = s.data() + s.size();
    const auto r = std::from_chars(s.data(), end, n);
    // The empty test guards front(), and the first character must be a digit, so signs and leading
    // spaces are refused. "12x" fails because parsing stops before the end, "4294967296" parses
    // but exceeds kMax, and a number too long for 64 bits sets r.ec. Leading zeros pass: "007" is
    // 7.
    if (s.empty() || s.front() < '0' || s.front() > '9' || r.ec != std::errc() || r.ptr != end ||
        n > kMax) {
      return refuse();
    }
    return static_cast<uint32_t>(n);
  }
  return refuse();
}

// The pointer refers to the argument itself, so it is valid only while that JSON value lives.
base::Result<const Json*> asObject(const Json& v) {
  if (v.is_object()) return &v;
  return base::Errorf("expected object, got {}", typeutil::JSONType(v));
}

// A names-form entry has a null json and so fails for every kind. After success with String or
// Object, readRecord's in.text or in.obj is non-null; readAlias, readMX and readSRV dereference
// them on that ground.
base::Error as(Kind kind, const RecordValue& v) {
  const char* want = kind == Kind::String ? "string" : kind == Kind::Boolean ? "boolean" : "object";
  if (v.json != nullptr) {
    const bool ok = kind == Kind::String    ? v.json->is_string()
                    : kind == Kind::Boolean ? v.json->is_boolean()
                                            : v.json->is_object();
    if (ok) return {};
  }
  return base::Errorf("expected {}, got {}", want, KindName(v));
}

// A member that is present but null is not "missing": it reaches asString and fails as "expected
// string, got null", prefixed with the name. An empty text is a success, so callers test for it
// themselves.
base::Result<std::string> stringField(const Json& obj, std::string_view name) {
  if (!obj.is_object() || obj.find(name) == obj.end()) return base::Errorf("missing '{}'", name);
  std::string out;
  if (auto err = setField(out, obj, name, asString)) return err;
  return out;
}

base::Result<StringWeight> getStringWeight(const Json& arr) {
  if (!arr.is_array() || arr.empty()) return base::Error::New("empty array");
  if (!arr[0].is_string()) {
    return base::Errorf("expected string as the first element, got {}", typeutil::JSONType(arr[0]));
  }
  StringWeight out;
  out.text = arr[0].get<std::string>();
  // A second element of another kind is passed over and the weight stays 0: ["x", 10] gives 10,
  // while ["x"] and ["x", true] give 0. The warning for the latter comes from
  // zoneReader::stringWeight. A number or text that Int refuses is an error.
  if (arr.size() > 1 && (arr[1].is_number() || arr[1].is_string())) {
    auto w = typeutil::Int(arr[1]);
    if (!w.ok()) return base::Wrapf(w.error(), "weight: {}", w.error());
    out.weight = *w;
  }
  return out;
}

std::string ttlProblem(int32_t ttl) { return ttl < 0 ? fmt::format("{} is negative", ttl) : ""; }

bool zoneReader::checkAt(const Position& pos, const base::Error& err) {
  if (!err) return true;
  addFatal(base::Wrapf(err, "{}: {}", pos.String(), err));
  return false;
}

void zoneReader::warnAtError(const Position& pos, const base::Error& err) {
  addWarning(base::Wrapf(err, "{}: {}", pos.String(), err));
}

// Fails only when typeutil::Int cannot convert the value. A fraction or an out-of-range value adds
// a warning and the record is still built.
base::Result<uint16_t> zoneReader::uint16Field(const Position& pos, const Json& obj,
                                               std::string_view name) {
  if (!obj.is_object()) return uint16_t{0};
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return uint16_t{0};
  auto r = typeutil::Int(*it);
  if (!r.ok()) return base::Wrapf(r.error(), "{}: {}", name, r.error());
  // The fraction has to be looked for in the original number, because the converted result is
  // already an integer. Values given as text skip this test.
  if (it->is_number()) {
    const double d = typeutil::Number(*it);
    if (std::trunc(d) != d) warnAt(pos, "{} {} is not an integer", name, base::FormatFloatV(d));
  }
  const int32_t v = *r;
  if (v < 0 || v > kMaxUint16) warnAt(pos, "{} {} is out of range (0-{})", name, v, kMaxUint16);
  // Keeps the low 16 bits of a value already warned about: 70000 becomes 4464 (70000 - 65536) and
  // -1 becomes 65535.
  return static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFF);
}

// The warnings are appended before the conversion, so they stay in the list even when
// getStringWeight then fails. An empty array passes both size tests and is refused there.
base::Result<StringWeight> zoneReader::stringWeight(const Position& pos, const Json& arr) {
  if (arr.size() >= 2 && !arr[1].is_number() && !arr[1].is_string()) {
    warnAt(pos, "weight must be a number, got {}; it is ignored", typeutil::JSONType(arr[1]));
  }
  if (arr.size() > 2) warnAt(pos, "only the first two array elements are used");
  return getStringWeight(arr);
}

base::Result<dns::WireName> zoneReader::storeName(std::string_view text, std::string_view what) {
  auto wire = dns::NameFromText(text);
  if (!wire.ok()) {
    return base::Wrapf(wire.error(), "{} is not a valid DNS name: {}", what, wire.error());
  }
  return zone.StoreBytes(*wire);
}

// Brings the array, single text and names forms to one list of RecordValue, then reads the values
// one by one. A bad value adds a fatal problem and is skipped, so later ones are still checked.
// Any other kind, null included, is one problem and leaves the label untouched.
void zoneReader::readRecords(const Position& pos, Label& label, dns::WireName owner, uint16_t type,
                             const Json& value) {
  std::vector<RecordValue> values;
  std::vector<nameValue> entries;
  if (value.is_array()) {
    values.reserve(value.size());
    for (const auto& v : value) values.push_back(RecordValue{&v, nullptr});
  } else if (value.is_string()) {
    values.push_back(RecordValue{&value, nullptr});
  } else if (value.is_object()) {
    // The names form: member name and text value, in ascending order of the names.
    entries.reserve(value.size());
    for (const auto& [name, v] : value.items()) {
      if (v.is_string() || v.is_null()) {
        // A null value becomes an empty text, so readers cannot tell the two apart.
        entries.push_back(nameValue{name, v.is_string() ? v.get<std::string>() : std::string()});
      } else {
        checkAt(pos, base::Errorf("value for '{}' must be a string or null, got {}", name,
                                  typeutil::JSONType(v)));
      }
    }
    // Pointers are taken only once entries is complete, since growing the vector could move its
    // elements. It must also stay alive and unchanged until the loop below has read the values.
    for (const auto& e : entries) values.push_back(RecordValue{nullptr, &e});
  } else {
    checkAt(pos, base::Errorf("expected array, got {}", typeutil::JSONType(value)));
    return;
  }

  zones::Records result;
  result.reserve(values.size());
  Position numbered = pos;
  for (size_t i = 0; i < values.size(); ++i) {
    // Numbers start at 1, because 0 means "no single record" to Position::String. The clamp comes
    // before the narrowing to int.
    numbered.n = static_cast<int>(std::min<size_t>(i + 1, std::numeric_limits<int>::max()));
    auto rec = readRecord(numbered, owner, type, values[i]);
    base::Error err = rec.error();
    if (rec.ok() && rec->Weight > 0) {
      const int32_t* total = label.Weight.find(type);
      // Compares by subtraction because the sum itself could overflow. With a total of 2147483000
      // and a weight of 1000 the bound is 2147482647, so the record is refused. The first weighted
      // record has no total yet and always fits.
      if (total != nullptr && *total > kMaxWeightTotal - rec->Weight) {
        err = base::Errorf("total weight exceeds {}", kMaxWeightTotal);
      }
    }
    if (!checkAt(numbered, err)) continue;
    // Added only after the check, so a refused record does not count. The entry is created for
    // positive weights only, which is why the lookups here must allow for a null total. It must
    // also precede the move out of rec below.
    if (rec->Weight > 0) label.Weight[type] += rec->Weight;
    result.push_back(&zone.NewRecord(std::move(rec.value())));
  }

  const int32_t* total = label.Weight.find(type);
  // A list without weights skips RecordsByWeight and keeps the order in which it was read.
  if (total != nullptr && *total > 0) RecordsByWeight(result);
  // Stored even when empty: an empty array, or one whose records were all refused, still leaves an
  // entry for the type.
  label.Records[type] = std::move(result);
}

namespace {

// The reader of each record type, by the type a label keeps its records under.
using TypeReader = base::Error (zoneReader::*)(const zoneReader::RecordInput&, Record&);
// The type is the one the label files its records under, not the wire type, so aliases have a row
// of their own.
struct TypeReaderEntry {
  uint16_t type;
  TypeReader read;
};
// The size must match the rows when a type is added: one row too many does not compile, while one
// too few leaves a zeroed row with type 0 and a null reader.
constexpr std::array<TypeReaderEntry, 10> kTypeReaders = {{
    {dns::kTypeA, &zoneReader::readAddress},
    {dns::kTypeAAAA, &zoneReader::readAddress},
    {dns::kTypePTR, &zoneReader::readPTR},
    {dns::kTypeNS, &zoneReader::readNS},
    {kTypeAlias, &zoneReader::readAlias},
    {dns::kTypeCNAME, &zoneReader::readCNAME},
    {dns::kTypeMX, &zoneReader::readMX},
    {dns::kTypeTXT, &zoneReader::readTXT},
    {dns::kTypeSPF, &zoneReader::readTXT},
    {dns::kTypeSRV, &zoneReader::readSRV},
}};

}  // namespace

// Sets the parts common to all types, sorts the value by its JSON kind and calls the reader from
// kTypeReaders. At most one of obj, arr and text is non-null; for names-form entries, numbers,
// booleans and null all three are null. The RecordInput only refers to its sources and is meant
// for this one call.
base::Result<Record> zoneReader::readRecord(const Position& pos, dns::WireName owner, uint16_t type,
                                            const RecordValue& value) {
  Record rec;
  rec.owner = owner;
  rec.type = WireType(type);
  rec.ttl = 0;

  const Json* json = value.json;
  const RecordInput in{pos,
                       value,
                       json != nullptr && json->is_object() ? json : nullptr,
                       json != nullptr && json->is_array() ? json : nullptr,
                       json != nullptr && json->is_string() ? json : nullptr,
                       KeyForType(type)};
  if (in.obj != nullptr) {
    auto h = in.obj->find("health");
    // Runs for every type, so MX, TXT and SRV objects get their health key here although their
    // readers never look at it. A value that is not a string is passed over at this point; the
    // address, PTR and CNAME readers convert it themselves and may refuse it.
    if (h != in.obj->end() && h->is_string()) rec.Test = h->get<std::string>();
  }
  const auto entry = std::find_if(kTypeReaders.begin(), kTypeReaders.end(),
                                  [type](const TypeReaderEntry& e) { return e.type == type; });
  if (entry == kTypeReaders.end()) {
    return base::Errorf("don't know how to handle record type {}", type);
  }
  if (auto err = (this->*entry->read)(in, rec)) return err;
  // One check for all readers; readRecords relies on it when it adds up weights.
  if (rec.Weight < 0) return base::Errorf("weight {} is negative", rec.Weight);
  return rec;
}

// On a false result neither target nor rec has been changed, and the caller chooses what follows:
// readAddress refuses the record, readPTR warns and goes on.
base::Result<bool> zoneReader::readValueAndWeight(const RecordInput& in, Record& rec,
                                                  std::string& target, bool key_always) {
  if (in.obj != nullptr) {
    if (auto err = setField(target, *in.obj, "ip", asString)) return err;
    // For addresses a non-empty "ip" wins and the type's own member is not read; a missing or
    // empty "ip" makes that member required. With key_always it is required and replaces "ip", yet
    // an "ip" that is not a string has already failed above.
    if (target.empty() || key_always) {
      auto r = stringField(*in.obj, in.key);
      if (!r.ok()) return r.error();
      target = std::move(r.value());
    }
    if (auto err = setField(rec.Weight, *in.obj, "weight", typeutil::Int)) return err;
    if (auto err = setField(rec.Test, *in.obj, "health", typeutil::String)) return err;
    return true;
  }
  if (in.arr != nullptr) {
    auto r = stringWeight(in.pos, *in.arr);
    if (!r.ok()) return r.error();
    target = std::move(r->text);
    rec.Weight = r->weight;
    return true;
  }
  return false;
}

// A plain text is not accepted here, unlike for CNAME: the value must be an object or an array.
// The address family must also match the type, so an IPv6 address under A is a fatal problem.
base::Error zoneReader::readAddress(const RecordInput& in, Record& rec) {
  std::string target;
  auto form = readValueAndWeight(in, rec, target, false);
  if (!form.ok()) return form.error();
  if (!*form) return base::Errorf("expected array or object, got {}", KindName(in.value));
  auto ip = geo::ParseAddr(target);
  if (!ip.ok()) {
    return base::Errorf("bad {} record {}: {}", Upper(in.key), base::Quote(target), ip.error());
  }
  if (rec.type == dns::kTypeA) {
    if (!ip->is_v4) return base::Errorf("bad A record {} (not IPv4)", base::Quote(target));
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), ip->bytes, 4);
    rec.rdata = zone.StoreBytes(dns::rdata::A(b));
  } else {
    if (ip->is_v4) return base::Errorf("bad AAAA record {} (not IPv6)", base::Quote(target));
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip->bytes, 16);
    rec.rdata = zone.StoreBytes(dns::rdata::AAAA(b));
  }
  // Formatted from the parsed address, so it need not match the spelling in the file.
  rec.Text = geo::ToString(*ip);
  return {};
}

// A value of the wrong form or an empty target only warns here; storeName then decides whether the
// record stands. An object without the type's own member is still fatal.
base::Error zoneReader::readPTR(const RecordInput& in, Record& rec) {
  std::string target;
  auto form = readValueAndWeight(in, rec, target, true);
  if (!form.ok()) return form.error();
  if (!*form) {
    warnAt(in.pos, "expected array or object, got {}; the record has no target",
           KindName(in.value));
  } else if (target.empty()) {
    warnAt(in.pos, "PTR record without a target");
  }
  auto name = storeName(target, "target");
  if (!name.ok()) return name.error();
  rec.rdata = zone.StoreBytes(dns::rdata::Name(*name));
  rec.Text = std::move(target);
  return {};
}

base::Error zoneReader::readNS(const RecordInput& in, Record& rec) {
  std::string target;
  if (in.value.entry != nullptr) {
    // In the names form the member's name is the name server; its value is used for nothing but
    // the warning.
    target = in.value.entry->name;
    if (!in.value.entry->value.empty()) {
      warnAt(in.pos, "values in the NS names syntax are not supported; '{}' for '{}' is ignored",
             in.value.entry->value, in.value.entry->name);
    }
  } else if (in.text != nullptr) {
    target = in.text->get<std::string>();
  } else {
    return base::Errorf("unrecognized NS format: expected string, got {}", KindName(in.value));
  }
  if (target.empty()) warnAt(in.pos, "NS record without a target");
  // The name is taken as complete: "ns1" becomes "ns1." without the origin, and an empty target
  // becomes the root ".". The empty test must come first, as back() on an empty string is
  // undefined.
  if (target.empty() || target.back() != '.') target += '.';
  auto name = storeName(target, "target");
  if (!name.ok()) return name.error();
  rec.rdata = zone.StoreBytes(dns::rdata::Name(*name));
  rec.Text = std::move(target);
  return {};
}

base::Error zoneReader::readAlias(const RecordInput& in, Record& rec) {
  // Past this check in.text is non-null.
  if (auto err = as(Kind::String, in.value)) return err;
  std::string target = in.text->get<std::string>();
  // Label lookup follows the name as written; on the wire (answers to ANY) the record
  // names the target label in full.
  auto name = storeName(zone.Qualify(target), "alias target");
  if (!name.ok()) return name.error();
  rec.rdata = zone.StoreBytes(dns::rdata::Name(*name));
  rec.Text = std::move(target);
  return {};
}

// The most lenient reader: a missing "cname" member or a value of an unexpected kind gives a
// warning and an empty target, which is then qualified like a relative one.
base::Error zoneReader::readCNAME(const RecordInput& in, Record& rec) {
  std::string target;
  bool warned = false;
  if (in.obj != nullptr) {
    if (auto err = setField(target, *in.obj, "cname", typeutil::String)) return err;
    if (auto err = setField(rec.Weight, *in.obj, "weight", typeutil::Int)) return err;
    if (auto err = setField(rec.Test, *in.obj, "health", typeutil::String)) return err;
  } else if (in.arr != nullptr) {
    auto r = stringWeight(in.pos, *in.arr);
    if (!r.ok()) return r.error();
    target = std::move(r->text);
    rec.Weight = r->weight;
  } else if (in.text != nullptr) {
    target = in.text->get<std::string>();
  } else {
    warnAt(in.pos, "expected string, array or object, got {}; the record has no target",
           KindName(in.value));
    // Keeps the empty target from being reported a second time below.
    warned = true;
  }
  if (target.empty() && !warned) warnAt(in.pos, "CNAME record without a target");
  // A relative target is completed with the origin; an empty one names the apex.
  if (target.empty() || target.back() != '.') target = zone.Qualify(target);
  auto name = storeName(target, "target");
  if (!name.ok()) return name.error();
  rec.rdata = zone.StoreBytes(dns::rdata::Name(*name));
  rec.Text = std::move(target);
  return {};
}

base::Error zoneReader::readMX(const RecordInput& in, Record& rec) {
  if (auto err = as(Kind::Object, in.value)) return err;
  auto host = stringField(*in.obj, "mx");
  if (!host.ok()) return host.error();
  std::string target = std::move(host.value());
  // As for NS, only the final dot is added: "mx1" becomes "mx1.", where readSRV and readCNAME
  // would complete it from the zone.
  if (target.empty() || target.back() != '.') target += '.';
  // A null weight counts as absent here. setField alone would hand the null to typeutil::Int.
  if (auto w = in.obj->find("weight"); w != in.obj->end() && !w->is_null()) {
    if (auto err = setField(rec.Weight, *in.obj, "weight", typeutil::Int)) return err;
  }
  auto pref = uint16Field(in.pos, *in.obj, "preference");
  if (!pref.ok()) return pref.error();
  auto name = storeName(target, "mx host");
  if (!name.ok()) return name.error();
  rec.rdata = zone.StoreBytes(dns::rdata::MX(*pref, *name));
  rec.Text = std::move(target);
  return {};
}

// Objects are read by the type's own key, so TXT and SPF differ only in member name and messages.
// Arrays, numbers and other kinds leave txt empty and end in the "zero length" error, as does an
// object without the member.
base::Error zoneReader::readTXT(const RecordInput& in, Record& rec) {
  std::string txt;
  if (in.obj != nullptr) {
    if (auto err = setField(rec.Weight, *in.obj, "weight", typeutil::Int)) return err;
    if (auto err = setField(txt, *in.obj, in.key, asString)) return err;
  } else if (in.text != nullptr) {
    txt = in.text->get<std::string>();
  }
  if (txt.empty()) return base::Errorf("zero length {} record", Upper(in.key));
  // Texts over 255 bytes go out as several character strings.
  const auto rdata = dns::rdata::TXT({txt});
  // The limit applies to the encoded data, where each string of up to 255 bytes carries a length
  // byte. A text of 65279 bytes makes 256 strings and exactly 65535 bytes; one byte more gives
  // 65536 and is refused.
  if (rdata.size() > kMaxRdataBytes) {
    return base::Errorf("{} record data of {} bytes is over the {} bytes a record can carry",
                        Upper(in.key), rdata.size(), kMaxRdataBytes);
  }
  rec.rdata = zone.StoreBytes(rdata);
  rec.Text = std::move(txt);
  return {};
}

// "srv_weight" goes into the record data and is separate from rec.Weight, which this reader does
// not set; a "weight" member is not read.
base::Error zoneReader::readSRV(const RecordInput& in, Record& rec) {
  if (auto err = as(Kind::Object, in.value)) return err;
  auto t = stringField(*in.obj, "target");
  if (!t.ok()) return t.error();
  std::string target = std::move(t.value());
  if (target.empty() || target.back() != '.') target = zone.Qualify(target);
  auto srv_weight = uint16Field(in.pos, *in.obj, "srv_weight");
  if (!srv_weight.ok()) return srv_weight.error();
  auto port = uint16Field(in.pos, *in.obj, "port");
  if (!port.ok()) return port.error();
  auto priority = uint16Field(in.pos, *in.obj, "priority");
  if (!priority.ok()) return priority.error();
  auto name = storeName(target, "target");
  if (!name.ok()) return name.error();
  // The arguments follow the wire order of SRV data (priority, weight, port, target), not the
  // order in which the members were read above.
  rec.rdata = zone.StoreBytes(dns::rdata::SRV(*priority, *srv_weight, *port, *name));
  rec.Text = std::move(target);
  return {};
}

}  // namespace zones
