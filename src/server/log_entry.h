// The query log entry of one answered query, filled from what the query asked and what
// resolution decided, and handed to the query logger.
//
// Cost: the entry is a view (querylog::EntryView) of what the answer, the zone and the
// instance hold; only the name, the addresses and the answer data are written out as
// text, on the stack and in a per-thread buffer that keeps its storage, so a logged
// query allocates nothing once warm. Each log encodes the view once, straight into
// its hand-off buffer (a JSON line, an Avro record).
#pragma once

#include <cstdint>

#include "dns/query.h"
#include "monitor/server_info.h"
#include "querylog/entry.h"
#include "querylog/loggers.h"
#include "server/answer.h"
#include "zones/zone.h"

namespace server {

// Fills this thread's entry for query `q` to `zone`, answered with `a` (any outcome but
// kFormErr and kRefused), and writes it to each log i of `loggers` whose bit 1 << i is
// set in `logged` (Loggers::Draw), with that log's SampleRate (errors are ignored). `time_ns` is
// when the query was taken up (Unix time in nanoseconds), `info` the instance (version,
// identifier, host name), `tcp` whether it came over TCP.
void WriteLogEntry(const querylog::Loggers& loggers, uint32_t logged, int64_t time_ns,
                   const monitor::ServerInfo& info, const zones::Zone& zone, const dns::Query& q,
                   const Answer& a, bool tcp);

}  // namespace server
