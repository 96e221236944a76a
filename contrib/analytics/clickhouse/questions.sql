-- The questions of ../duckdb/questions.sql for ClickHouse, over Waypost's Avro files
-- (or, with the second view, its JSON lines). With clickhouse-local, from the Avro
-- directory:
--
--   clickhouse local --queries-file /path/to/contrib/analytics/clickhouse/questions.sql
--
-- On a server, put the files where its user_files_path points, or load them into a
-- MergeTree table with INSERT INTO ... SELECT * FROM file(...) and query that.

-- Files written before the decision fields existed lack them: they read as defaults.
SET input_format_avro_allow_missing_fields = 1;

-- TimeMicros carries the timestamp-micros logical type and reads as DateTime64(6).
-- Time stays in nanoseconds for older readers: it is the fallback for older files.
CREATE VIEW queries AS
SELECT
  *,
  if(TimeMicros > toDateTime64(0, 6), TimeMicros,
     fromUnixTimestamp64Micro(intDiv(Time, 1000))) AS ts
FROM file('log.*.avro', 'Avro');

-- The JSON-lines log instead (key "Answers" for AnswerCount):
-- CREATE VIEW queries AS
-- SELECT *, Answers AS AnswerCount,
--        fromUnixTimestamp64Micro(if(TimeMicros > 0, TimeMicros, intDiv(Time, 1000))) AS ts
-- FROM file('queries*.log', 'JSONEachRow');

-- Answers per matched variant per hour.
SELECT toStartOfHour(ts) AS hour, Origin AS zone, Matched AS variant, count() AS answers
FROM queries
WHERE AnswerCount > 0
GROUP BY hour, zone, variant
ORDER BY hour, zone, answers DESC, variant;

-- Share of queries with a client subnet.
SELECT count() AS queries, countIf(HasECS) AS with_subnet,
       round(with_subnet / queries, 4) AS subnet_share
FROM queries;

-- The scope histogram of client-subnet answers.
SELECT EcsScope AS scope, count() AS queries
FROM queries
WHERE HasECS
GROUP BY scope
ORDER BY scope;

-- Top resolvers and their subnet share.
SELECT RemoteAddr AS resolver, count() AS queries,
       round(countIf(HasECS) / queries, 4) AS subnet_share
FROM queries
GROUP BY resolver
ORDER BY queries DESC, resolver
LIMIT 20;

-- NXDOMAIN rate per zone.
SELECT Origin AS zone, count() AS queries, countIf(Rcode = 3) AS nxdomain,
       round(nxdomain / queries, 4) AS nxdomain_rate
FROM queries
GROUP BY zone
ORDER BY zone;

-- Degraded and rate-limited answers per zone and hour.
SELECT toStartOfHour(ts) AS hour, Origin AS zone, count() AS queries,
       countIf(Degraded) AS degraded,
       countIf(RateLimited = 'slip') AS slipped,
       countIf(RateLimited = 'drop') AS dropped
FROM queries
GROUP BY hour, zone
ORDER BY hour, zone;

-- The country x variant matrix: one row per country, the variants' answer counts as
-- a map (ClickHouse has no PIVOT).
SELECT if(Country = '', '?', Country) AS country,
       sumMap(map(Matched, toUInt64(1))) AS answers_by_variant
FROM queries
WHERE AnswerCount > 0
GROUP BY country
ORDER BY country;
