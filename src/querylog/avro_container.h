// Avro object container files with the snappy codec, written to an open descriptor.
//
// Layout (the Avro 1.x object container format): "Obj\x01", the metadata map (avro.schema,
// avro.codec = "snappy"), a 16-byte random sync marker, then blocks. A block is the
// record count and the byte size as zig-zag varints, the snappy-compressed records
// followed by the big-endian CRC-32 of the uncompressed records, and the sync marker.
//
// Records arrive already in Avro binary form (EncodeAvroRecord) and wait in memory
// until `block_records` of them are buffered or the file is finished; each block is
// one write(2). The block's storage comes from the previous file's writer
// (TakeStorage), and the compression buffer is the owner's, shared by its writers, so
// a new file does not grow buffers again. The block's CRC-32 is libdeflate's (folded
// with carry-less multiplication where the processor has it). Not thread-safe: one
// owner (the Avro writer thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "querylog/entry.h"
#include "querylog/worker_buffers.h"

namespace querylog {

class AvroContainerWriter {
 public:
  // Writes the header to `fd` (which stays owned by the caller).
  // `storage`: an empty string whose room the block takes (from TakeStorage);
  // `compressed`: the owner's compression buffer, which outlives the writer.
  static base::Result<std::unique_ptr<AvroContainerWriter>> New(int fd, std::string name,
                                                                std::string_view schema_json,
                                                                size_t block_records,
                                                                std::string storage,
                                                                Buffer& compressed);

  // Buffers one encoded record; writes a block once `block_records` are buffered.
  base::Error Append(std::string_view record);
  // Writes the buffered records, if any, as a last block.
  base::Error Close();

  size_t Buffered() const { return count_; }
  // The block's storage, emptied, for the next file's writer; the writer takes no
  // record after it.
  std::string TakeStorage() {
    block_.clear();
    return std::move(block_);
  }
  // Records given up because their block could not be written (the block is cut off
  // the file again, so the file stays whole up to the block before).
  uint64_t Lost() const { return lost_; }

 private:
  AvroContainerWriter(int fd, std::string name, size_t block_records, std::string storage,
                      Buffer& compressed);
  base::Error writeBlock();

  const int fd_;
  const std::string name_;  // for error texts
  const size_t block_records_;
  char sync_[16];
  std::string block_;  // encoded records of the block being filled
  Buffer& compressed_;
  size_t count_ = 0;
  uint64_t lost_ = 0;
};

// Appends the Avro long/int encoding (zig-zag varint) of `v`.
void AppendAvroLong(std::string& out, int64_t v);
// Appends `s` as an Avro string; bytes that are not valid UTF-8 become U+FFFD so that
// every reader can decode the text.
void AppendAvroString(std::string& out, std::string_view s);
// Appends the WaypostQuery record for `e` in Avro binary form.
void AppendAvroRecord(std::string& out, const Entry& e);
// The same record written at `out`, which must hold AvroRecordBound(e) bytes; returns
// its size. The host name and zone, and the version and instance, are encoded once
// and kept per thread while they stay the same.
size_t AvroRecordBound(const EntryView& e);
size_t EncodeAvroRecord(const EntryView& e, char* out);
size_t AvroRecordBound(const Entry& e);
size_t EncodeAvroRecord(const Entry& e, char* out);

// The WaypostQuery record schema as written into every file's header.
extern const std::string_view kWaypostQuerySchema;

}  // namespace querylog
