// The core's traffic counters over its gRPC statistics service, encoded and decoded by hand.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <utility>

namespace vedovozi {

inline constexpr const char* kQueryStatsMethod = "/xray.app.stats.command.StatsService/QueryStats";
inline constexpr const char* kStatsTarget = "ipv4:127.0.0.1:15490";

// QueryStatsRequest {reset: true}: all counters, reset by the core in the same call.
QByteArray _queryStatsRequest();
// QueryStatsRequest {}: all counters, left running (live values).
QByteArray _peekStatsRequest();

// (uplink, downlink) summed over the counters whose names end with "uplink" / "downlink". Counters
// of the "api" inbound are the client's own statistics calls and are left out. Throws AppException
// when a counter or a counter name claims more bytes than remain.
std::pair<qint64, qint64> _parseStatsResponse(QByteArrayView bytes);

}  // namespace vedovozi
