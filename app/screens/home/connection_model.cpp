/*
 * Builds the dashboard's connection entries from servers and nodes and flattens them into maps for
 * the views. An entry holds its own copies of the server and node, and the presence of a node
 * decides which name and protocol label it shows.
 */
#include "app/screens/home/connection_model.h"

namespace vedovozi {

ConnectionModel ConnectionModel::wireguard(const ServerModel& server) {
  ConnectionModel c;
  c.id = server.id + QStringLiteral("_wg");
  c.server = server;
  c.type = QStringLiteral("wireguard");
  return c;
}

ConnectionModel ConnectionModel::forNode(const ServerModel& server, const VpnNode& node, int index) {
  ConnectionModel c;
  // The index keeps a server's nodes apart: server "s1" with index 2 gives "s1_node_2". The id
  // follows the position, not the node, so a reordered list assigns ids differently.
  c.id = server.id + QStringLiteral("_node_") + QString::number(index);
  c.server = server;
  c.node = node;
  c.type = QStringLiteral("subscription");
  return c;
}

ConnectionModel ConnectionModel::copyWith(std::optional<QString> latencyText) const {
  ConnectionModel c = *this;
  // Replaces the latency even when given nullopt, which makes the copy untested again.
  c.latency = std::move(latencyText);
  return c;
}

QString ConnectionModel::protocolDisplay() const {
  if (node) return node->protocolLabel();
  return type == QLatin1String("wireguard") ? QStringLiteral("WireGuard") : QStringLiteral("VPN");
}

QString ConnectionModel::displayName() const {
  return node ? node->name : server.name;
}

QVariantMap ConnectionModel::toVariant() const {
  return {
      {QStringLiteral("id"), id},
      {QStringLiteral("name"), displayName()},
      {QStringLiteral("serverName"), server.name},
      {QStringLiteral("protocol"), protocolDisplay()},
      {QStringLiteral("flag"), countryFlag()},
      {QStringLiteral("type"), type},
      {QStringLiteral("latency"), latency.value_or(QString())},
  };
}

}  // namespace vedovozi
