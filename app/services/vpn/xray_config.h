// The proxy core's configuration: the node's outbound wrapped in fixed local inbounds, DNS, routing,
// statistics and policy sections. Pure functions; they touch no file, process or network.
#pragma once

#include "app/models.h"

#include <QString>

#include <string>

namespace vedovozi {

// Local endpoints of the core while connected (loopback only).
inline constexpr int kSocksPort = 10808;
inline constexpr int kHttpPort = 10809;
inline constexpr int kApiPort = 15490;

// Throws TypeError when `outbound` is not a JSON object. The input is never modified.
Json buildXrayConfig(const Json& outbound);

// "<address>:<port>" of the node's outbound, for the log; throws when the outbound is malformed.
QString nodeTarget(const VpnNode& node);

// The file form: UTF-8, two blanks per level, {} and [] for empty values, member order kept.
std::string serializeXrayConfig(const Json& config);

}  // namespace vedovozi
