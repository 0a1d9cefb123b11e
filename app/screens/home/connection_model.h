// One connection the user can choose on the dashboard: a node of a subscription server, or the one
// WireGuard entry of any other server.
#pragma once

#include "app/models.h"

#include <QString>
#include <QVariantMap>

#include <optional>

namespace vedovozi {

struct ConnectionModel {
  QString id;
  ServerModel server;
  std::optional<VpnNode> node;
  QString type;  // "subscription" or "wireguard"
  std::optional<QString> latency;

  static ConnectionModel wireguard(const ServerModel& server);
  static ConnectionModel forNode(const ServerModel& server, const VpnNode& node, int index);

  ConnectionModel copyWith(std::optional<QString> latency) const;
  // The node's protocol label, else "WireGuard" for a WireGuard entry, else "VPN".
  QString protocolDisplay() const;
  QString countryFlag() const { return server.flag(); }
  // The node's name, else the server's.
  QString displayName() const;

  // What a view reads: id, name, serverName, protocol, flag, type, latency ("" when untested).
  QVariantMap toVariant() const;
};

}  // namespace vedovozi
