#include "app/services/vpn/xray_config.h"
#include "app/errors.h"
#include "app/services/vpn/vpn_service.h"

#include <vedovozi_build_config.h>

#include <QFile>

#include <gtest/gtest.h>

namespace vedovozi {
namespace {

Json vlessOutbound() {
  return Json::parse(R"({
    "protocol": "vless",
    "tag": "node-7",
    "settings": {"vnext": [{"address": "node-7.example.net", "port": 443,
                 "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "encryption": "none", "flow": ""}]}]},
    "streamSettings": {"network": "grpc", "security": "reality",
                       "realitySettings": {"serverName": "zürich.example", "shortIds": [], "extra": {}}},
    "mux": {"enabled": false, "concurrency": -1}
  })");
}

std::string golden() {
  QFile f(QStringLiteral(VPN_UNIT_DIR "/xray_config_golden.json"));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray text = f.readAll();
  text.replace("@DNS_PRIMARY@", build::kDnsPrimary);
  text.replace("@DNS_SECONDARY@", build::kDnsSecondary);
  return text.toStdString();
}

TEST(XrayConfigTest, SerialisedFormIsByteForByteTheGolden) {
  const Json input = vlessOutbound();
  EXPECT_EQ(serializeXrayConfig(buildXrayConfig(input)), golden());
  // Building twice gives the same bytes, and the input keeps its own tag.
  EXPECT_EQ(serializeXrayConfig(buildXrayConfig(input)), golden());
  EXPECT_EQ(input["tag"], "node-7");
}

TEST(XrayConfigTest, TagIsReplacedInPlaceOrAppended) {
  Json firstTag = Json::parse(R"({"tag": "x", "protocol": "trojan", "settings": {}})");
  Json built = buildXrayConfig(firstTag)["outbounds"][0];
  EXPECT_EQ(built.dump(), R"({"tag":"proxy","protocol":"trojan","settings":{}})");
  EXPECT_EQ(firstTag["tag"], "x");

  Json noTag = Json::parse(R"({"streamSettings": {"network": "ws"}, "protocol": "vmess"})");
  built = buildXrayConfig(noTag)["outbounds"][0];
  EXPECT_EQ(built.dump(), R"({"streamSettings":{"network":"ws"},"protocol":"vmess","tag":"proxy"})");
  EXPECT_FALSE(noTag.contains("tag"));
}

TEST(XrayConfigTest, SectionsComeInTheirOrderAndInboundsStayOnLoopback) {
  const Json config = buildXrayConfig(Json::object());
  std::vector<std::string> keys;
  for (auto it = config.begin(); it != config.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"log", "inbounds", "outbounds", "dns", "routing", "stats", "api",
                                            "policy"}));
  for (const Json& inbound : config["inbounds"]) EXPECT_EQ(inbound["listen"], "127.0.0.1");
  EXPECT_EQ(config["outbounds"][0].dump(), R"({"tag":"proxy"})");
}

TEST(XrayConfigTest, NonObjectOutboundIsRefused) {
  for (const char* text : {"[]", "\"vless\"", "null", "42"})
    EXPECT_THROW(buildXrayConfig(Json::parse(text)), TypeError) << text;
}

VpnNode node(const char* outbound) {
  VpnNode n;
  n.name = QStringLiteral("Node");
  n.outbound = Json::parse(outbound);
  return n;
}

TEST(NodeTargetTest, SummarisesTheFirstServerAndTheStream) {
  const struct {
    const char* outbound;
    const char* target;
  } cases[] = {
      {R"({"settings": {"vnext": [{"address": "a.example", "port": 443}]},
           "streamSettings": {"security": "reality", "network": "grpc"}})",
       "a.example:443 security=reality network=grpc"},
      {R"({"settings": {"servers": [], "vnext": [{"address": "v.example", "port": 8443}]}})",
       "v.example:8443 security=none network=tcp"},
      {R"({"settings": {"servers": [{"address": "s.example", "port": 8388}], "vnext": [{"address": "no"}]}})",
       "s.example:8388 security=none network=tcp"},
      {R"({"protocol": "freedom"})", "? security=none network=tcp"},
      {R"({"settings": {"servers": [{"address": "s.example"}]}})", "s.example:? security=none network=tcp"},
      {R"({"settings": {"servers": [{"port": 1}]}, "streamSettings": {"security": "tls"}})",
       "?:1 security=tls network=tcp"},
      {R"({"settings": {"vnext": [{"address": "10.0.0.1", "port": "443"}]}, "streamSettings": {"network": "ws"}})",
       "10.0.0.1:443 security=none network=ws"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nodeTarget(node(c.outbound)), QString::fromUtf8(c.target)) << c.outbound;
}

TEST(NodeTargetTest, WrongTypesAreErrors) {
  for (const char* outbound :
       {R"({"settings": []})", R"({"settings": {"servers": {}}})", R"({"settings": {"vnext": "x"}})",
        R"({"settings": {"servers": ["a"]}})", R"({"streamSettings": "tls"})"})
    EXPECT_THROW(nodeTarget(node(outbound)), TypeError) << outbound;
}

}  // namespace
}  // namespace vedovozi
