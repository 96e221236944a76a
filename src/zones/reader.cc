// The zone file reader: the document's structure, the completion of the zone (parent
// labels, default weights and TTLs, the SOA) and the geo checks.
#include "zones/reader.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "applog/log.h"
#include "base/strings.h"
#include "base/text_forms.h"
#include "zones/highlight.h"
#include "zones/json.h"

namespace zones {

namespace {

// NS records without a TTL of their label live a day.
constexpr uint32_t kDefaultNSTtl = 86400;

// The calling thread's stack, one frame a line.
std::string StackTrace() {
  // Stacks deeper than 64 frames are cut to the innermost 64.
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the raw frame addresses are printed
    // then, so the trace keeps its n lines.
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  std::free(symbols);  // NOLINT: backtrace_symbols allocates with malloc
  return out;
}

// Wraps ErrInternalReading, so a caller can tell a fault of the reader from a mistake in the zone
// file. It is called from the catch handlers of parse, after the throwing frames are unwound, so
// the trace shows where the exception was caught, and `what` is the clue to its cause.
base::Error InternalFault(std::string_view what) {
  return base::Wrapf(ErrInternalReading(), "{}: {}\n{}", ErrInternalReading(), what, StackTrace());
}

// Closes the descriptor on each way out of ReadZoneFileData, its early error returns included.
// Copying is deleted because two owners would close the same number twice, and by then it could
// belong to another open file.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

// Turns an exception into one more fatal problem, so problems noted before the throw are still
// reported beside it by ReadZoneData.
void zoneReader::parse(std::string_view bytes) {
  try {
    parseDocument(bytes);
  } catch (const std::exception& e) {
    addFatal(InternalFault(e.what()));
  } catch (...) {
    addFatal(InternalFault("unknown exception"));
  }
}

// A bad zone name is noted but does not stop the reading, so that the problems of the document
// come out in the same pass. Clearing origin_valid_ makes readLabel skip its owner name check,
// which would otherwise repeat the same complaint for each label.
void zoneReader::parseDocument(std::string_view bytes) {
  if (auto origin = dns::NameFromText(zone.Qualify("")); !origin.ok()) {
    origin_valid_ = false;
    errorf("zone name {} is not a valid DNS name: {}", base::Quote(zone.Origin), origin.error());
  }

  JsonParse doc = ParseJSON(bytes, JsonLimits{kMaxJsonDepth, max_labels});
  // Tested before `ok`: the parser leaves `error` empty in this case, and the value is incomplete
  // and must not be read.
  if (doc.too_many_labels) {
    errorf("data: more than the {} labels a zone may hold ([Zones] MaxLabels)", max_labels);
    return;
  }
  if (!doc.ok) {
    // Input that ends too early has no offset, so there is no line or excerpt to show for it.
    if (doc.has_offset) {
      const HighlightPosition at_pos = HighlightBytePosition(bytes, doc.offset);
      errorf("parsing JSON: {} at line {}, column {} (offset {}):\n{}", doc.error, at_pos.line,
             at_pos.column, doc.offset, at_pos.excerpt);
    } else {
      errorf("parsing JSON: {}", doc.error);
    }
    return;
  }
  // A document that is just null passes here; readTopLevel treats it as an empty object.
  if (!doc.value.is_object() && !doc.value.is_null()) {
    errorf("parsing JSON: expected a JSON object, got {}", typeutil::JSONType(doc.value));
    return;
  }
  if (doc.extra_data) warnf("extra data after the zone's JSON object");
  readTopLevel(doc.value);
}

void zoneReader::readTopLevel(const Json& doc) {
  // Static, so that `top` can refer to it for a null document. The rest then runs unchanged, and
  // completeLabels still warns about missing NS records and adds the SOA.
  static const Json kEmpty = Json::object();
  const Json& top = doc.is_object() ? doc : kEmpty;
  ZoneOptions& opts = zone.Options;

  // Members in ascending byte order of their names (the object keeps them so), with
  // "data" last, so that the zone defaults are set before any label is made.
  for (const auto& [name, value] : top.items()) {
    // A name that matches no branch passes without a warning, unlike unknown names under "logging"
    // or in a label. "data" is one of them and is picked up after the loop.
    if (name == "closest") {
      if (auto err = setField(opts.Closest, top, name, asBool)) addFatal(err);
      if (opts.Closest) zone.HasClosest = true;
    } else if (name == "contact") {
      if (auto err = setField(opts.Contact, top, name, asString)) {
        addFatal(err);
      } else {
        // The check works on a copy with a closing dot, so that the contact is read as a complete
        // name; opts.Contact keeps the text as written. An empty contact is checked as ".", the
        // root name.
        std::string mailbox = opts.Contact;
        if (mailbox.empty() || mailbox.back() != '.') mailbox += '.';
        if (auto wire = dns::NameFromText(mailbox); !wire.ok()) {
          addFatal(base::Wrapf(wire.error(), "contact is not a valid DNS name: {}", wire.error()));
        }
      }
    } else if (name == "logging") {
      readLogging(value);
    } else if (name == "max_hosts") {
      if (auto err = setField(opts.MaxHosts, top, name, typeutil::Int)) {
        addFatal(err);
      } else if (opts.MaxHosts < 0) {
        errorf("max_hosts {} is negative", opts.MaxHosts);
      }
    } else if (name == "serial") {
      if (auto err = setField(opts.Serial, top, name, asSerial)) addFatal(err);
    } else if (name == "targeting") {
      std::string text;
      if (auto err = setField(text, top, name, asString)) {
        addFatal(err);
        continue;
      }
      targeting::ParseResult r = targeting::ParseTargets(text);
      // The options are stored even when some targets failed to parse; the fatal problems added
      // below make ReadZoneData return an error anyway.
      opts.Targeting = r.options;
      if (r.err) {
        std::vector<base::Error> errs = r.err.Joined();
        // An error that joins no others gives an empty list, so it is reported itself; joined ones
        // become one problem each.
        if (errs.empty()) errs.push_back(r.err);
        for (const auto& e : errs) {
          addFatal(base::Wrapf(e, "parsing targeting '{}': {}", text, e));
        }
      }
    } else if (name == "ttl") {
      if (auto err = setField(opts.Ttl, top, name, typeutil::Int)) {
        addFatal(err);
      } else if (auto p = ttlProblem(opts.Ttl); !p.empty()) {
        warnf("ttl {}", p);
      }
    }
  }

  // Stays null when "data" is absent or not an object. readData is called all the same, so the
  // zone is completed and the warnings of that step are not lost.
  const Json* data = nullptr;
  if (auto it = top.find("data"); it != top.end()) {
    auto obj = asObject(*it);
    if (obj.ok()) {
      data = *obj;
    } else {
      addFatal(base::Wrapf(obj.error(), "data: {}", obj.error()));
    }
  }
  readData(data);
}

void zoneReader::readLogging(const Json& v) {
  auto obj = asObject(v);
  if (!obj.ok()) {
    addFatal(base::Wrapf(obj.error(), "logging: {}", obj.error()));
    return;
  }
  ZoneLogging logging;
  for (const auto& [name, value] : (*obj)->items()) {
    if (name == "stathat") {
      if (auto err = setField(logging.StatHat, **obj, name, typeutil::Bool)) {
        addFatal(base::Wrapf(err, "logging: {}", err));
      }
    } else if (name == "stathat_api") {
      if (auto err = setField(logging.StatHatAPI, **obj, name, typeutil::String)) {
        addFatal(base::Wrapf(err, "logging: {}", err));
      } else {
        // Giving the API key switches StatHat on. Members come in byte order, "stathat" before
        // "stathat_api", so {"stathat": false, "stathat_api": "k"} ends with StatHat true.
        logging.StatHat = true;
      }
    } else {
      warnf("logging: unknown logger option '{}'", name);
    }
  }
  zone.Logging = std::move(logging);
}

void zoneReader::readData(const Json* data) {
  // The parser stopped at the label past [Zones] MaxLabels: `data` is within it.
  if (data != nullptr) {
    for (const auto& [name, value] : data->items()) readLabel(name, value);
  }
  completeLabels();
}

// Reads one member of "data" into a new label. A bad member is noted and the loop goes on to the
// next, so one pass reports as many problems as it can; only a value that is not an object ends
// the label early, before it is added.
void zoneReader::readLabel(const std::string& name, const Json& value) {
  const Position pos{name, "", 0};
  auto obj = asObject(value);
  if (!checkAt(pos, obj.error())) return;
  const Json& members = **obj;

  // The parser has already merged members of the same spelling, so a hit means another case. Byte
  // order puts capitals first: of "WWW" and "www", the second is read later and is the one that
  // replaces.
  if (zone.FindLabel(base::AsciiLower(name)) != nullptr) {
    warnAt(pos, "replaces another label that differs only in case");
  }
  Label& label = zone.AddLabel(name);
  if (origin_valid_) {
    if (auto wire = dns::NameFromText(zone.Qualify(label.Label)); !wire.ok()) {
      checkAt(pos,
              base::Wrapf(wire.error(), "owner name is not a valid DNS name: {}", wire.error()));
    }
  }
  const dns::WireName owner = label.Owner;

  for (const auto& [key, v] : members.items()) {
    const Position key_pos{name, key, 0};
    if (key == "ttl") {
      if (!checkAt(pos, setField(label.Ttl, members, key, typeutil::Int))) continue;
      if (auto p = ttlProblem(label.Ttl); !p.empty()) warnAt(key_pos, "{}", p);
    } else if (key == "health") {
      readHealth(key_pos, label, v);
    } else if (key == "closest") {
      checkAt(pos, setField(label.Closest, members, key, asBool));
      // Only ever set here, not cleared: one closest label is enough for ReadZoneData to look up
      // locations, whatever the zone's own "closest" says.
      if (label.Closest) zone.HasClosest = true;
    } else if (key == "max_hosts") {
      if (!checkAt(pos, setField(label.MaxHosts, members, key, typeutil::Int))) continue;
      if (label.MaxHosts < 0) checkAt(key_pos, base::Errorf("{} is negative", label.MaxHosts));
    } else {
      // Any key that is not an option above must name a record type. A known type with a null
      // value adds no records and gives no warning.
      const uint16_t type = RecordTypeForKey(key);
      if (type == 0) {
        warnAt(pos, "unsupported record type '{}'", key);
      } else if (!v.is_null()) {
        readRecords(key_pos, label, owner, type, v);
      }
    }
  }
}

// Null means no health check. A value that is not an object, or a reference lacking its name or
// type, gives only a warning and leaves label.Test as it was, so the zone can still load; other
// failures go through checkAt like the label's other errors.
void zoneReader::readHealth(const Position& pos, Label& label, const Json& v) {
  if (v.is_null()) return;
  auto obj = asObject(v);
  if (!obj.ok()) {
    warnAtError(pos, obj.error());
    return;
  }
  auto ref = health::NewReferenceFromMap(v);
  if (ref.ok()) {
    label.Test = std::move(ref.value());
    return;
  }
  const base::Error err =
      base::Wrapf(ref.error(), "could not setup reference to health check: {}", ref.error());
  if (ref.error().Is(health::ErrNameOrTypeRequired())) {
    warnAtError(pos, err);
  } else {
    checkAt(pos, err);
  }
}

void zoneReader::completeLabels() {
  // Parent labels: a.b.c needs b.c and c, which may hold no records.
  std::vector<std::string> parents;
  // Names are collected first and added after the loop, since adding labels while walking
  // zone.Labels would change the map under the iteration.
  for (const auto& [name, label] : zone.Labels) {
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      parents.push_back(name.substr(dot + 1));
    }
  }
  for (const auto& p : parents) {
    // The lookup keeps a label that the file defines from being added again, and makes repeats
    // harmless: "a.x" and "b.x" both list "x", and the second finds it present.
    if (zone.FindLabel(p) == nullptr) zone.AddLabel(p);
  }

  // Default weights and TTLs.
  const uint32_t zone_ttl = zone.Options.Ttl > 0 ? static_cast<uint32_t>(zone.Options.Ttl) : 0;
  for (auto& [name, label] : zone.Labels) {
    for (auto& [type, records] : label.Records) {
      if (IsDefaultWeightType(type) && !records.empty()) {
        // Only a type whose total is 0 gets default weights; three such A records get 1 each and a
        // total of 3. With a total of 0 the picker would return all of them and ignore max_hosts.
        // If even one record has a weight, the others keep their 0.
        const int32_t* total = label.Weight.find(type);
        if (total == nullptr || *total == 0) {
          for (Record* r : records) r->Weight = 1;
          label.Weight[type] = static_cast<int32_t>(records.size());
        }
      }
      // The first value above 0 wins: the record's own, the label's, then a day for NS or the
      // zone's for other types. With a zone ttl of 300 and none on the label, A records get 300
      // and NS records 86400; a label ttl of 60 gives both 60.
      uint32_t ttl = type == dns::kTypeNS ? kDefaultNSTtl : zone_ttl;
      if (label.Ttl > 0) ttl = static_cast<uint32_t>(label.Ttl);
      for (Record* r : records) {
        if (r->ttl == 0) r->ttl = ttl;
      }
    }
  }

  const Label* apex = zone.FindLabel("");
  if (apex == nullptr || apex->Find(dns::kTypeNS) == nullptr) {
    warnf("no NS records for the zone apex (label '')");
  }
  zone.AddSOA();
}

// The largest zone file read: far above real zones (100,000 labels take about 13 MiB),
// low enough that a stray huge file cannot exhaust memory.
constexpr size_t kMaxZoneFileBytes = size_t{256} << 20;

base::Result<ZoneFileData> ReadZoneFileData(const std::string& path) {
  // Non-blocking, so that a FIFO or device named like a zone file cannot hang the
  // directory pass; only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  FdCloser closer(fd);

  ZoneFileData out;
  struct stat st {};
  // A failed fstat is only logged: reading goes on, `mtime` stays unset, and ReadZoneData then
  // leaves the serial alone.
  if (::fstat(fd, &st) != 0) {
    LOGF("Could not stat '{}': {}", path, base::ErrnoText(errno));
  } else {
    // A directory fails at the read below (EISDIR); FIFOs and devices are never read.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return base::Errorf("open {}: not a regular file", path);
    if (static_cast<uint64_t>(st.st_size) > kMaxZoneFileBytes)
      return base::Errorf("reading {}: file larger than {} bytes", path, kMaxZoneFileBytes);
    out.mtime = st.st_mtim;
    if (st.st_size > 0) out.bytes.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const base::Error err = base::Errorf("read {}: {}", path, base::ErrnoText(errno));
      return base::Wrapf(err, "reading {}: {}", path, err);
    }
    if (n == 0) break;
    // Checked again while reading, because the file can grow after fstat, or fstat may have
    // failed. The test comes before the append, so `bytes` never exceeds the bound.
    if (out.bytes.size() + static_cast<size_t>(n) > kMaxZoneFileBytes) {
      return base::Errorf("reading {}: file larger than {} bytes", path, kMaxZoneFileBytes);
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The handler here covers reading the file, such as running out of memory for its bytes;
// ReadZoneData catches its own exceptions.
base::Error Zone::ReadZoneFile(const std::string& path, size_t max_labels, geo::Provider* geo) {
  try {
    auto data = ReadZoneFileData(path);
    if (!data.ok()) return data.error();
    return ReadZoneData(path, *data, max_labels, geo);
  } catch (const std::exception& e) {
    return base::Errorf("reading {} failed: {}\n{}", path, e.what(), StackTrace());
  }
}

// The serial is taken from the file time before parsing, so a "serial" in the document replaces
// it. The reader writes straight into this zone, so after an error the zone may be partly filled.
base::Error Zone::ReadZoneData(const std::string& path, const ZoneFileData& data, size_t max_labels,
                               geo::Provider* geo) {
  try {
    // The modification time in seconds, cut to 32 bits.
    if (data.mtime) Options.Serial = static_cast<uint32_t>(data.mtime->tv_sec);

    zoneReader reader(*this);
    reader.max_labels = max_labels;
    reader.parse(data.bytes);

    std::vector<base::Error> fatal;
    // Warnings are logged even when a fatal problem makes the read fail; the fatal ones are joined
    // into the single error returned.
    for (const auto& p : reader.problems) {
      if (p.fatal) {
        fatal.push_back(p.err);
      } else {
        LOGF("zone '{}': {}", Origin, p.err);
      }
    }
    if (!fatal.empty()) {
      const base::Error joined = base::Error::Join(std::move(fatal));
      return base::Wrapf(joined, "reading {}: {}", path, joined);
    }
    // Runs once the label set is final, with the parent labels that completeLabels added.
    IndexVariants();

    if (Options.Targeting == 0 && !HasClosest) return {};
    // Missing geo data never fails the read: here and in checkGeo it is only logged, and the zone
    // loads without locations.
    if (geo == nullptr) {
      LOGF("zone '{}': no geo provider configured", Origin);
      return {};
    }
    for (const auto& err : checkGeo(*geo)) LOGF("zone '{}': {}", Origin, err);
    if (HasClosest) SetLocations(*geo);
    return {};
  } catch (const std::exception& e) {
    return base::Errorf("reading {} failed: {}\n{}", path, e.what(), StackTrace());
  } catch (...) {
    return base::Errorf("reading {} failed: unknown exception\n{}", path, StackTrace());
  }
}

Zone::GeoNeeds Zone::NeedsGeo() const {
  GeoNeeds needs;
  const targeting::TargetOptions t = Options.Targeting;
  needs.city = targeting::NeedsLocation(t, HasClosest);
  // Set only when city data is not needed, so a zone that calls for both asks for city alone, and
  // checkGeo reports at most one of the two. ASN is independent of them.
  needs.country = !needs.city && targeting::NeedsCountry(t);
  needs.asn = targeting::NeedsASN(t);
  return needs;
}

std::vector<base::Error> Zone::checkGeo(geo::Provider& provider) const {
  std::vector<base::Error> errs;
  const GeoNeeds needs = NeedsGeo();
  if (needs.city) {
    if (!provider.HasLocation()) {
      errs.push_back(
          base::Errorf("requested location/city targeting but geo provider isn't available: {}",
                       provider.Unavailable(geo::Lookup::kLocation)));
    }
  } else if (needs.country) {
    if (!provider.HasCountry()) {
      errs.push_back(
          base::Errorf("requested country targeting but geo provider isn't available: {}",
                       provider.Unavailable(geo::Lookup::kCountry)));
    }
  }
  if (needs.asn && !provider.HasASN()) {
    errs.push_back(base::Errorf("requested ASN targeting but geo provider isn't available: {}",
                                provider.Unavailable(geo::Lookup::kASN)));
  }
  return errs;
}

void Zone::SetLocations(geo::Provider& provider) {
  for (auto& [name, label] : Labels) {
    if (!label.Closest) continue;
    for (uint16_t type : {dns::kTypeA, dns::kTypeAAAA}) {
      zones::Records* records = label.Records.find(type);
      if (records == nullptr) continue;
      for (Record* r : *records) {
        // Cleared before the lookup, so that a repeated call leaves no location from an earlier
        // provider. A record whose address is invalid or not found stays without one, and the
        // picker counts it as being at the maximum distance.
        r->Loc.reset();
        const geo::IP ip = r->Address();
        if (!ip.valid) continue;
        auto loc = provider.GetLocation(ip);
        if (loc.ok()) r->Loc = std::make_unique<const geo::Location>(std::move(loc.value()));
      }
    }
  }
}

}  // namespace zones
