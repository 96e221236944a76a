# Reads Avro object container files with the Apache Avro Python library (an
# implementation independent of ours).
#   read_avro.py FILE...           one JSON list: per file its schema, codec and records
#                                  (timestamp-micros values as their microseconds)
#   read_avro.py --blocks FILE...  one JSON list: per file the record count of each block,
#                                  checking each block's snappy data, CRC-32 and sync marker
import binascii
import datetime
import json
import sys

import avro.datafile
import avro.io
import snappy


def block_counts(path):
    with open(path, "rb") as f:
        reader = avro.datafile.DataFileReader(f, avro.io.DatumReader())  # reads the header
        counts = []
        while f.peek(1):
            count = reader.raw_decoder.read_long()
            size = reader.raw_decoder.read_long()
            data = f.read(size)
            raw = snappy.decompress(data[:-4])
            if binascii.crc32(raw).to_bytes(4, "big") != data[-4:]:
                raise ValueError("bad CRC")
            if f.read(16) != reader.sync_marker:
                raise ValueError("bad sync marker")
            counts.append(count)
        return counts


def plain(value):
    """A timestamp-micros value (a datetime to this reader) as its microseconds."""
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return (value - epoch) // datetime.timedelta(microseconds=1)
    raise TypeError(repr(value))


def contents(path):
    with open(path, "rb") as f:
        reader = avro.datafile.DataFileReader(f, avro.io.DatumReader())
        return {
            "schema": json.loads(reader.get_meta("avro.schema").decode()),
            "codec": reader.get_meta("avro.codec").decode(),
            "records": list(reader),
        }


if sys.argv[1] == "--blocks":
    json.dump([block_counts(p) for p in sys.argv[2:]], sys.stdout)
else:
    json.dump([contents(p) for p in sys.argv[1:]], sys.stdout, default=plain)
