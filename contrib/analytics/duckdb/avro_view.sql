-- The view `queries` over Waypost's Avro query log directory, for DuckDB with its avro
-- extension (INSTALL avro downloads it; see README.md: not run here). Replace the
-- path with yours.
INSTALL avro;
LOAD avro;
CREATE OR REPLACE VIEW queries AS
SELECT
  *,
  -- TimeMicros carries the timestamp-micros logical type; files written before it
  -- existed have only Time, in nanoseconds.
  coalesce(TimeMicros::TIMESTAMP, make_timestamp(Time // 1000)) AS ts
FROM read_avro('/var/log/waypost/avro/log.*.avro', union_by_name = true);
