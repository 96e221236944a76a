#include "querylog/avro_container.h"

#include "base/gofmt.h"

#include <sys/random.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <snappy.h>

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
    R"({"name":"Version","type":"string"}]})";

namespace {

constexpr char kMagic[] = {'O', 'b', 'j', 1};
constexpr std::string_view kCodec = "snappy";


void AppendStringArray(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (list && !list->empty()) {
    AppendAvroLong(out, static_cast<int64_t>(list->size()));
    for (const std::string& s : *list) AppendAvroString(out, s);
  }
  out += '\0';  // end of the array (an absent list is an empty array)
}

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

void AppendAvroLong(std::string& out, int64_t v) {
  auto z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (z >= 0x80) {
    out += static_cast<char>((z & 0x7F) | 0x80);
    z >>= 7;
  }
  out += static_cast<char>(z);
}

void AppendAvroString(std::string& out, std::string_view s) {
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
  if (bad == 0) {
    AppendAvroLong(out, static_cast<int64_t>(s.size()));
    out.append(s);
    return;
  }
  // Each bad byte (1 byte) becomes U+FFFD (3 bytes).
  AppendAvroLong(out, static_cast<int64_t>(s.size() + 2 * bad));
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      out += s[i++];
    } else if (uint32_t cp = 0; size_t n = base::DecodeRune(s, i, cp)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

void AppendAvroRecord(std::string& out, const Entry& e) {
  AppendAvroLong(out, e.Time);
  AppendAvroString(out, e.Hostname);
  AppendAvroString(out, e.Origin);
  AppendAvroString(out, e.Name);
  AppendAvroLong(out, e.Qtype);
  AppendAvroLong(out, e.Rcode);
  AppendAvroLong(out, e.AnswerCount);
  AppendStringArray(out, e.Targets);
  AppendStringArray(out, e.AnswerData);
  AppendAvroString(out, e.LabelName);
  AppendAvroString(out, e.RemoteAddr);
  AppendAvroString(out, e.ClientAddr);
  out += e.HasECS ? '\1' : '\0';
  out += e.IsTCP ? '\1' : '\0';
  AppendAvroString(out, e.Version);
}

AvroContainerWriter::AvroContainerWriter(int fd, std::string name, size_t block_records)
    : fd_(fd), name_(std::move(name)), block_records_(block_records) {}

base::Result<std::unique_ptr<AvroContainerWriter>> AvroContainerWriter::New(
    int fd, std::string name, std::string_view schema_json, size_t block_records) {
  std::unique_ptr<AvroContainerWriter> w(
      new AvroContainerWriter(fd, std::move(name), block_records == 0 ? 1 : block_records));
  if (getrandom(w->sync_, sizeof w->sync_, 0) != static_cast<ssize_t>(sizeof w->sync_)) {
    return base::Errorf("could not make avro sync marker: {}", ErrnoText(errno));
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
  compressed_.resize(snappy::MaxCompressedLength(block_.size()));
  size_t compressed_len = 0;
  snappy::RawCompress(block_.data(), block_.size(), compressed_.data(), &compressed_len);
  const auto crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(block_.data()), static_cast<uInt>(block_.size())));
  const unsigned char crc_be[4] = {static_cast<unsigned char>(crc >> 24),
                                   static_cast<unsigned char>(crc >> 16),
                                   static_cast<unsigned char>(crc >> 8),
                                   static_cast<unsigned char>(crc)};
  std::string head;
  AppendAvroLong(head, static_cast<int64_t>(count_));
  AppendAvroLong(head, static_cast<int64_t>(compressed_len + sizeof crc_be));
  struct iovec iov[4] = {{head.data(), head.size()},
                         {compressed_.data(), compressed_len},
                         {const_cast<unsigned char*>(crc_be), sizeof crc_be},
                         {sync_, sizeof sync_}};
  base::Error err = WriteAll(fd_, name_, iov, 4);
  // The records are given up either way: a failed block write ends the process.
  block_.clear();
  count_ = 0;
  return err;
}

}  // namespace querylog
