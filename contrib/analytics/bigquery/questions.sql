-- The questions of ../duckdb/questions.sql in BigQuery Standard SQL, over the table
-- loaded as README.md shows. Rows of files older than the decision fields have NULL
-- there; their time comes from Time (nanoseconds).
CREATE TEMP FUNCTION ts(time_ns INT64, time_micros TIMESTAMP) AS (
  IFNULL(time_micros, TIMESTAMP_MICROS(DIV(time_ns, 1000)))
);

-- Answers per matched variant per hour.
SELECT TIMESTAMP_TRUNC(ts(Time, TimeMicros), HOUR) AS hour, Origin AS zone,
       Matched AS variant, COUNT(*) AS answers
FROM dns.waypost_queries
WHERE AnswerCount > 0
GROUP BY hour, zone, variant
ORDER BY hour, zone, answers DESC, variant;

-- Share of queries with a client subnet.
SELECT COUNT(*) AS queries, COUNTIF(HasECS) AS with_subnet,
       ROUND(COUNTIF(HasECS) / COUNT(*), 4) AS subnet_share
FROM dns.waypost_queries;

-- The scope histogram of client-subnet answers.
SELECT EcsScope AS scope, COUNT(*) AS queries
FROM dns.waypost_queries
WHERE HasECS
GROUP BY scope
ORDER BY scope;

-- Top resolvers and their subnet share.
SELECT RemoteAddr AS resolver, COUNT(*) AS queries,
       ROUND(COUNTIF(HasECS) / COUNT(*), 4) AS subnet_share
FROM dns.waypost_queries
GROUP BY resolver
ORDER BY queries DESC, resolver
LIMIT 20;

-- NXDOMAIN rate per zone.
SELECT Origin AS zone, COUNT(*) AS queries, COUNTIF(Rcode = 3) AS nxdomain,
       ROUND(COUNTIF(Rcode = 3) / COUNT(*), 4) AS nxdomain_rate
FROM dns.waypost_queries
GROUP BY zone
ORDER BY zone;

-- Degraded and rate-limited answers per zone and hour.
SELECT TIMESTAMP_TRUNC(ts(Time, TimeMicros), HOUR) AS hour, Origin AS zone,
       COUNT(*) AS queries, COUNTIF(Degraded) AS degraded,
       COUNTIF(RateLimited = 'slip') AS slipped, COUNTIF(RateLimited = 'drop') AS dropped
FROM dns.waypost_queries
GROUP BY hour, zone
ORDER BY hour, zone;

-- The country x variant matrix, one column per variant named in the list (BigQuery's
-- PIVOT needs the values; take them from the first question).
SELECT *
FROM (
  SELECT IF(IFNULL(Country, '') = '', '?', Country) AS country, Matched AS variant
  FROM dns.waypost_queries
  WHERE AnswerCount > 0
)
PIVOT (COUNT(*) FOR variant IN ('@', 'europe', 'north-america', 'asia'))
ORDER BY country;
