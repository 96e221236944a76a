-- The questions operators ask of the query log, over the view `queries`
-- (json_view.sql or avro_view.sql). Each statement follows a "-- name:" line.

-- name: answers_per_variant_hour
-- Answers per matched variant per hour ("@": the label itself, "": no variant, such as
-- a diagnostic answer).
SELECT date_trunc('hour', ts) AS hour, Origin AS zone, Matched AS variant,
       count(*) AS answers
FROM queries
WHERE AnswerCount > 0
GROUP BY ALL
ORDER BY hour, zone, answers DESC, variant;

-- name: subnet_share
-- Share of queries that carried a client-subnet option.
SELECT count(*) AS queries, count_if(HasECS) AS with_subnet,
       round(count_if(HasECS) / count(*), 4) AS subnet_share
FROM queries;

-- name: scope_histogram
-- The scope prefix length the answers to client-subnet queries carried.
SELECT EcsScope AS scope, count(*) AS queries
FROM queries
WHERE HasECS
GROUP BY ALL
ORDER BY scope;

-- name: top_resolvers
-- The resolvers (peers) that ask most, and how often they send a client subnet.
SELECT RemoteAddr AS resolver, count(*) AS queries,
       round(count_if(HasECS) / count(*), 4) AS subnet_share
FROM queries
GROUP BY ALL
ORDER BY queries DESC, resolver
LIMIT 20;

-- name: nxdomain_rate
-- NXDOMAIN rate per zone.
SELECT Origin AS zone, count(*) AS queries, count_if(Rcode = 3) AS nxdomain,
       round(count_if(Rcode = 3) / count(*), 4) AS nxdomain_rate
FROM queries
GROUP BY ALL
ORDER BY zone;

-- name: degraded_rate_limited
-- Answers served degraded by the health checks' fail-safe, and rate-limited ones
-- (slipped: a truncated reply; dropped: none), per zone and hour.
SELECT date_trunc('hour', ts) AS hour, Origin AS zone, count(*) AS queries,
       count_if(Degraded) AS degraded,
       count_if(RateLimited = 'slip') AS slipped,
       count_if(RateLimited = 'drop') AS dropped
FROM queries
GROUP BY ALL
ORDER BY hour, zone;

-- name: country_variant_matrix
-- Coverage as traffic sees it: answers per client country (rows; "?" unknown) and the
-- variant that answered them (columns).
PIVOT (
  SELECT coalesce(nullif(Country, ''), '?') AS country, Matched AS variant
  FROM queries
  WHERE AnswerCount > 0
) ON variant USING count(*) GROUP BY country ORDER BY country;
