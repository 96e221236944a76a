#include "querylog/avro_container.h"

#include <libdeflate.h>
#include <snappy.h>
#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/text_forms.h"
#include "querylog/os_error.h"

namespace querylog {

const std::string_view kWaypostQuerySchema =
    R"({"type":"record","name":"WaypostQuery","namespace":"zentrovale","fields":[)"
    R"({"name":"Time","type":"long","logicalType":"timestamp-micros"},)"
    R"({"name":"Hostname","type":"string"},)"
    R"({"name":"Origin","type":"string"},)"
    R"({"name":"Name","type":"string","default":""},)"
    R"({"name":"Qtype","type":"int"},)"
    R"({"name":"Rcode","type":"int"},)"
    R"({"name":"AnswerCount","type":"int"},)"
    R"({"name":"Targets","type":{"type":"array","items":"string","default":[]}},)"
    R"({"name":"AnswerData","type":{"type":"array","items":"string","default":[]}},)"
    R"({"name":"LabelName","type":"string"},)"
    R"({"name":"RemoteAddr","type":"string"},)"
    R"({"name":"ClientAddr","type":"string"},)"
    R"({"name":"HasECS","type":"boolean"},)"
    R"({"name":"IsTCP","type":"boolean"},)"
    R"({"name":"Version","type":"string"},)"
    // The decision fields: each with a default, so that readers with this schema read
    // older files, and readers with the older schema skip them.
    R"({"name":"Server","type":"string","default":""},)"
    R"({"name":"Country","type":"string","default":""},)"
    R"({"name":"Continent","type":"string","default":""},)"
    R"({"name":"Region","type":"string","default":""},)"
    R"({"name":"ASN","type":"long","default":0},)"
    R"({"name":"Net","type":"string","default":""},)"
    R"({"name":"EcsScope","type":"int","default":-1},)"
    R"({"name":"Matched","type":"string","default":""},)"
    R"({"name":"HealthDropped","type":"int","default":0},)"
    R"({"name":"Degraded","type":"boolean","default":false},)"
    R"({"name":"RateLimited","type":"string","default":""},)"
    // The logical type on the type, where readers look for it (Time's stands on the
    // field, which readers ignore, and Time holds nanoseconds).
    R"({"name":"TimeMicros","type":{"type":"long","logicalType":"timestamp-micros"},"default":0},)"
    // One entry in SampleRate queries was logged; files from before it read as 1.
    R"({"name":"SampleRate","type":"int","default":1}]})";

namespace {

constexpr char kMagic[] = {'O', 'b', 'j', 1};
constexpr std::string_view kCodec = "snappy";

base::Error WriteAll(int fd, const std::string& name, struct iovec* iov, int iovcnt) {
  while (iovcnt > 0) {
    const ssize_t n = ::writev(fd, iov, iovcnt);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(PathErrorText("write", name, errno));
    }
    auto left = static_cast<size_t>(n);
    while (iovcnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

namespace {

// True when no byte of `s` has its high bit set, looked at a word at a time (the last
// word overlapping the ones before; a text shorter than a word read in pieces).
bool AllASCII(std::string_view s) {
  const char* d = s.data();
  const size_t n = s.size();
  uint64_t acc = 0;
  if (n >= 8) {
    uint64_t w;
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, d + i, 8);
      acc |= w;
    }
    std::memcpy(&w, d + n - 8, 8);
    acc |= w;
  } else if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, d, 4);
    std::memcpy(&hi, d + n - 4, 4);
    acc = lo | hi;
  } else if (n > 0) {
    acc = static_cast<uint8_t>(d[0]) | static_cast<uint8_t>(d[n / 2]) |
          static_cast<uint8_t>(d[n - 1]);
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

// Encodes into a buffer sized beforehand with the Max... bounds below; one record costs
// one size check of the output instead of one per field.
class rawWriter {
 public:
  static constexpr size_t kMaxLong = 10;
  static constexpr size_t MaxString(std::string_view s) { return kMaxLong + 3 * s.size(); }

  explicit rawWriter(char* p) : p_(p) {}
  char* End() const { return p_; }

  void Long(int64_t v) {
    auto z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    while (z >= 0x80) {
      *p_++ = static_cast<char>((z & 0x7F) | 0x80);
      z >>= 7;
    }
    *p_++ = static_cast<char>(z);
  }

  void Byte(char c) { *p_++ = c; }

  // Bytes that are not valid UTF-8 become U+FFFD (one byte grows to three).
  void String(std::string_view s) {
    if (AllASCII(s)) {
      if (s.size() < 64) {
        *p_++ = static_cast<char>(2 * s.size());  // the zig-zag length in one byte
      } else {
        Long(static_cast<int64_t>(s.size()));
      }
      copy(s);
      return;
    }
    size_t bad = 0;
    for (size_t i = 0; i < s.size();) {
      if (static_cast<uint8_t>(s[i]) < 0x80) {
        ++i;
      } else if (uint32_t cp = 0; size_t n = base::DecodeRune(s, i, cp)) {
        i += n;
      } else {
        ++bad;
        ++i;
      }
    }
    Long(static_cast<int64_t>(s.size() + 2 * bad));
    if (bad == 0) {
      copy(s);
      return;
    }
    for (size_t i = 0; i < s.size();) {
      if (static_cast<uint8_t>(s[i]) < 0x80) {
        *p_++ = s[i++];
      } else if (uint32_t cp = 0; size_t n = base::DecodeRune(s, i, cp)) {
        copy(s.substr(i, n));
        i += n;
      } else {
        copy("\xEF\xBF\xBD");
        ++i;
      }
    }
  }

  // An absent list is an empty array.
  void StringArray(const EntryView::List& list) {
    if (list && !list->empty()) {
      Long(static_cast<int64_t>(list->size()));
      for (std::string_view s : *list) String(s);
    }
    *p_++ = '\0';  // end of the array
  }

  static size_t MaxStringArray(const EntryView::List& list) {
    size_t n = kMaxLong + 1;
    if (list) {
      for (std::string_view s : *list) n += MaxString(s);
    }
    return n;
  }

  void copy(std::string_view s) {
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

 private:
  char* p_;
};

// Two neighbouring string fields that stay the same from record to record (the host
// name and the zone; the version and the instance), encoded once and kept with their
// texts; Get encodes them again when either differs. Per thread.
class constantPair {
 public:
  std::string_view Get(std::string_view x, std::string_view y) {
    if (!made_ || x != x_ || y != y_) {
      x_.assign(x);
      y_.assign(y);
      text_.resize(rawWriter::MaxString(x) + rawWriter::MaxString(y));
      rawWriter w(text_.data());
      w.String(x);
      w.String(y);
      text_.resize(static_cast<size_t>(w.End() - text_.data()));
      made_ = true;
    }
    return text_;
  }

 private:
  bool made_ = false;
  std::string x_, y_, text_;
};

struct constantPairs {
  constantPair host_origin, version_server;
};

constantPairs& pairs() {
  thread_local constantPairs p;
  return p;
}

}  // namespace

void AppendAvroLong(std::string& out, int64_t v) {
  char buf[rawWriter::kMaxLong];
  rawWriter w(buf);
  w.Long(v);
  out.append(buf, static_cast<size_t>(w.End() - buf));
}

void AppendAvroString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  out.resize(old + rawWriter::MaxString(s));
  rawWriter w(out.data() + old);
  w.String(s);
  out.resize(static_cast<size_t>(w.End() - out.data()));
}

size_t AvroRecordBound(const EntryView& e) {
  return 9 * rawWriter::kMaxLong + 3 + rawWriter::MaxString(e.Hostname) +
         rawWriter::MaxString(e.Origin) + rawWriter::MaxString(e.Name) +
         rawWriter::MaxStringArray(e.Targets) + rawWriter::MaxStringArray(e.AnswerData) +
         rawWriter::MaxString(e.LabelName) + rawWriter::MaxString(e.RemoteAddr) +
         rawWriter::MaxString(e.ClientAddr) + rawWriter::MaxString(e.Version) +
         rawWriter::MaxString(e.Server) + rawWriter::MaxString(e.Country) +
         rawWriter::MaxString(e.Continent) + rawWriter::MaxString(e.Region) +
         rawWriter::MaxString(e.Net) + rawWriter::MaxString(e.Matched) +
         rawWriter::MaxString(e.RateLimited);
}

size_t EncodeAvroRecord(const EntryView& e, char* out) {
  constantPairs& p = pairs();
  rawWriter w(out);
  w.Long(e.Time);
  w.copy(p.host_origin.Get(e.Hostname, e.Origin));
  w.String(e.Name);
  w.Long(e.Qtype);
  w.Long(e.Rcode);
  w.Long(e.AnswerCount);
  w.StringArray(e.Targets);
  w.StringArray(e.AnswerData);
  w.String(e.LabelName);
  w.String(e.RemoteAddr);
  w.String(e.ClientAddr);
  w.Byte(e.HasECS ? '\1' : '\0');
  w.Byte(e.IsTCP ? '\1' : '\0');
  w.copy(p.version_server.Get(e.Version, e.Server));
  w.String(e.Country);
  w.String(e.Continent);
  w.String(e.Region);
  w.Long(e.ASN);
  w.String(e.Net);
  w.Long(e.EcsScope);
  w.String(e.Matched);
  w.Long(e.HealthDropped);
  w.Byte(e.Degraded ? '\1' : '\0');
  w.String(e.RateLimited);
  w.Long(e.TimeMicros);
  w.Long(e.SampleRate);
  return static_cast<size_t>(w.End() - out);
}

size_t AvroRecordBound(const Entry& e) { return AvroRecordBound(EntryViewOf(e).view()); }

size_t EncodeAvroRecord(const Entry& e, char* out) {
  return EncodeAvroRecord(EntryViewOf(e).view(), out);
}

void AppendAvroRecord(std::string& out, const Entry& e) {
  const EntryViewOf v(e);
  const size_t old = out.size();
  out.resize(old + AvroRecordBound(v.view()));
  out.resize(old + EncodeAvroRecord(v.view(), out.data() + old));
}

AvroContainerWriter::AvroContainerWriter(int fd, std::string name, size_t block_records,
                                         std::string storage, Buffer& compressed)
    : fd_(fd),
      name_(std::move(name)),
      block_records_(block_records),
      block_(std::move(storage)),
      compressed_(compressed) {
  block_.clear();
}

base::Result<std::unique_ptr<AvroContainerWriter>> AvroContainerWriter::New(
    int fd, std::string name, std::string_view schema_json, size_t block_records,
    std::string storage, Buffer& compressed) {
  std::unique_ptr<AvroContainerWriter> w(new AvroContainerWriter(
      fd, std::move(name), block_records == 0 ? 1 : block_records, std::move(storage), compressed));
  if (getrandom(w->sync_, sizeof w->sync_, 0) != static_cast<ssize_t>(sizeof w->sync_)) {
    return base::Errorf("could not make avro sync marker: {}", base::ErrnoText(errno));
  }
  std::string header(kMagic, sizeof kMagic);
  AppendAvroLong(header, 2);  // one map block with two entries
  AppendAvroString(header, "avro.schema");
  AppendAvroString(header, schema_json);
  AppendAvroString(header, "avro.codec");
  AppendAvroString(header, kCodec);
  AppendAvroLong(header, 0);  // end of the map
  header.append(w->sync_, sizeof w->sync_);
  struct iovec iov = {header.data(), header.size()};
  if (base::Error err = WriteAll(fd, w->name_, &iov, 1)) return err;
  return w;
}

base::Error AvroContainerWriter::Append(std::string_view record) {
  block_.append(record);
  if (++count_ >= block_records_) return writeBlock();
  return {};
}

base::Error AvroContainerWriter::Close() {
  if (count_ == 0) return {};
  return writeBlock();
}

base::Error AvroContainerWriter::writeBlock() {
  compressed_.clear();
  char* const compressed = compressed_.Room(snappy::MaxCompressedLength(block_.size()));
  size_t compressed_len = 0;
  snappy::RawCompress(block_.data(), block_.size(), compressed, &compressed_len);
  const auto crc = static_cast<uint32_t>(libdeflate_crc32(0, block_.data(), block_.size()));
  const unsigned char crc_be[4] = {
      static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  std::string head;
  AppendAvroLong(head, static_cast<int64_t>(count_));
  AppendAvroLong(head, static_cast<int64_t>(compressed_len + sizeof crc_be));
  struct iovec iov[4] = {{head.data(), head.size()},
                         {compressed, compressed_len},
                         {const_cast<unsigned char*>(crc_be), sizeof crc_be},
                         {sync_, sizeof sync_}};
  const off_t start = ::lseek(fd_, 0, SEEK_CUR);
  base::Error err = WriteAll(fd_, name_, iov, 4);
  if (err) {
    // A block that went out in part (a full disk) is cut off again, so that the file
    // stays readable up to its last whole block; its records are lost.
    if (start >= 0 && ::ftruncate(fd_, start) == 0) (void)::lseek(fd_, start, SEEK_SET);
    lost_ += count_;
  }
  block_.clear();
  count_ = 0;
  return err;
}

}  // namespace querylog
