#include "app/services/vpn/xray_config.h"

#include "app/errors.h"

#include <vedovozi_build_config.h>

namespace vedovozi {

namespace {

Json dohServer(const char* ip) {
  Json o = Json::object();
  o["address"] = std::string("https://") + ip + "/dns-query";
  return o;
}

// The text a value shows in a log line: strings as they are, other values as JSON.
QString textOf(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump());
}

const char* typeName(const Json& v) {
  return v.type_name();
}

}  // namespace

Json buildXrayConfig(const Json& outbound) {
  if (!outbound.is_object())
    throw TypeError(QStringLiteral("the node's outbound is %1, not an object")
                        .arg(QString::fromUtf8(typeName(outbound))));

  // A shallow copy keeps the member order; an existing "tag" is replaced where it stands.
  Json proxy = Json::object();
  for (auto it = outbound.begin(); it != outbound.end(); ++it) proxy[it.key()] = it.value();
  proxy["tag"] = "proxy";

  Json config = Json::object();
  config["log"] = Json{{"loglevel", "warning"}};

  Json socks = Json::object();
  socks["tag"] = "socks-in";
  socks["listen"] = "127.0.0.1";
  socks["port"] = kSocksPort;
  socks["protocol"] = "socks";
  socks["settings"] = Json{{"auth", "noauth"}, {"udp", true}};
  Json sniffing = Json::object();
  sniffing["enabled"] = true;
  sniffing["destOverride"] = Json::array({"http", "tls", "quic"});
  socks["sniffing"] = sniffing;

  Json http = Json::object();
  http["tag"] = "http-in";
  http["listen"] = "127.0.0.1";
  http["port"] = kHttpPort;
  http["protocol"] = "http";
  http["settings"] = Json::object();

  Json api = Json::object();
  api["tag"] = "api";
  api["listen"] = "127.0.0.1";
  api["port"] = kApiPort;
  api["protocol"] = "dokodemo-door";
  api["settings"] = Json{{"address", "127.0.0.1"}};

  config["inbounds"] = Json::array({socks, http, api});

  auto plain = [](const char* protocol, const char* tag) {
    Json o = Json::object();
    o["protocol"] = protocol;
    o["tag"] = tag;
    return o;
  };
  config["outbounds"] =
      Json::array({proxy, plain("freedom", "direct"), plain("blackhole", "block"), plain("dns", "dns-out")});

  Json dns = Json::object();
  dns["servers"] =
      Json::array({dohServer(build::kDnsPrimary), dohServer(build::kDnsSecondary), build::kDnsPrimary});
  config["dns"] = dns;

  Json dnsRule = Json::object();
  dnsRule["type"] = "field";
  dnsRule["port"] = 53;
  dnsRule["network"] = "udp,tcp";
  dnsRule["inboundTag"] = Json::array({"socks-in"});
  dnsRule["outboundTag"] = "dns-out";
  Json apiRule = Json::object();
  apiRule["type"] = "field";
  apiRule["inboundTag"] = Json::array({"api"});
  apiRule["outboundTag"] = "api";
  Json routing = Json::object();
  routing["domainStrategy"] = "AsIs";
  routing["rules"] = Json::array({dnsRule, apiRule});
  config["routing"] = routing;

  config["stats"] = Json::object();
  Json apiSection = Json::object();
  apiSection["tag"] = "api";
  apiSection["services"] = Json::array({"StatsService"});
  config["api"] = apiSection;

  Json system = Json::object();
  system["statsInboundUplink"] = true;
  system["statsInboundDownlink"] = true;
  config["policy"] = Json{{"system", system}};
  return config;
}

std::string serializeXrayConfig(const Json& config) {
  return config.dump(2);
}

QString nodeTarget(const VpnNode& node) {
  const Json& outbound = node.outbound;
  auto member = [](const Json& parent, const char* key) -> const Json* {
    if (!parent.is_object()) return nullptr;
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return nullptr;
    return &*it;
  };
  auto wrongType = [](const char* key, const char* wanted, const Json& v) {
    return TypeError(
        QStringLiteral("\"%1\" is %2, not %3")
            .arg(QString::fromUtf8(key), QString::fromUtf8(v.type_name()), QString::fromUtf8(wanted)));
  };

  const Json empty = Json::object();
  const Json* settings = member(outbound, "settings");
  if (settings && !settings->is_object()) throw wrongType("settings", "an object", *settings);
  if (!settings) settings = &empty;

  const Json* entry = nullptr;
  for (const char* list : {"servers", "vnext"}) {
    const Json* servers = member(*settings, list);
    if (!servers) continue;
    if (!servers->is_array()) throw wrongType(list, "an array", *servers);
    if (servers->empty()) continue;
    entry = &servers->front();
    if (!entry->is_object()) throw wrongType("server entry", "an object", *entry);
    break;
  }

  QString target = QStringLiteral("?");
  if (entry) {
    const Json* address = member(*entry, "address");
    const Json* port = member(*entry, "port");
    target = (address ? textOf(*address) : QStringLiteral("?")) + QLatin1Char(':') +
             (port ? textOf(*port) : QStringLiteral("?"));
  }

  const Json* stream = member(outbound, "streamSettings");
  if (stream && !stream->is_object()) throw wrongType("streamSettings", "an object", *stream);
  if (!stream) stream = &empty;
  const Json* security = member(*stream, "security");
  const Json* network = member(*stream, "network");
  return target + QStringLiteral(" security=") + (security ? textOf(*security) : QStringLiteral("none")) +
         QStringLiteral(" network=") + (network ? textOf(*network) : QStringLiteral("tcp"));
}

}  // namespace vedovozi
