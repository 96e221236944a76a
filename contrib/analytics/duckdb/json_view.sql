-- The view `queries` over Waypost's JSON-lines query log (the current file and the
-- rotated ones). Replace the path with yours; run_duckdb.mjs replaces
-- '/var/log/waypost/queries*.log' with the file it is given.
--
-- The columns are listed so that lines written before the decision fields existed
-- read as NULL there, and so that every file reads with the same types.
CREATE OR REPLACE VIEW queries AS
SELECT
  *,
  -- TimeMicros is new; older lines only have Time, in nanoseconds.
  make_timestamp(coalesce(TimeMicros, Time // 1000)) AS ts,
  Answers AS AnswerCount
FROM read_json('/var/log/waypost/queries*.log',
  format = 'newline_delimited',
  columns = {
    Time: 'BIGINT', Hostname: 'VARCHAR', Origin: 'VARCHAR', Name: 'VARCHAR',
    Qtype: 'INTEGER', Rcode: 'INTEGER', Answers: 'INTEGER', Targets: 'VARCHAR[]',
    AnswerData: 'VARCHAR[]', LabelName: 'VARCHAR', RemoteAddr: 'VARCHAR',
    ClientAddr: 'VARCHAR', HasECS: 'BOOLEAN', IsTCP: 'BOOLEAN', Version: 'VARCHAR',
    Server: 'VARCHAR', Country: 'VARCHAR', Continent: 'VARCHAR', Region: 'VARCHAR',
    ASN: 'BIGINT', EcsScope: 'INTEGER', Matched: 'VARCHAR', HealthDropped: 'INTEGER',
    Degraded: 'BOOLEAN', RateLimited: 'VARCHAR', TimeMicros: 'BIGINT',
    SampleRate: 'INTEGER'
  });
