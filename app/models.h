// Backend records and the JSON typing rule they are parsed with.
// Rule: a required member must be present with its type; a member with a default takes it when absent
// or null; a member of the wrong type (10.0 for an integer, a number for a text) throws TypeError and
// fails the whole operation.
#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace vedovozi {

using Json = nlohmann::ordered_json;

struct UserProfile {
  QString email;
  QString fullName;
  static UserProfile fromJson(const Json& j);
};

struct SubscriptionInfo {
  QString id;
  // The plan it is of ("plan_id"), when the backend names it.
  std::optional<QString> planId;
  std::optional<QString> planName;
  QString period;
  std::optional<qint64> speedMbps;
  qint64 dataLimitGb = 0;
  std::optional<qint64> deviceLimit;
  std::optional<QString> startsAt;
  std::optional<QString> expiresAt;

  QString dataLabel() const;
  QString speedLabel() const;
  QString periodLabel() const;
  static SubscriptionInfo fromJson(const Json& j);
};

// "monthly" -> "Monthly", "halfyear" -> "6 Months", "yearly" -> "Year", anything else unchanged.
QString periodCaption(const QString& period);

struct DeviceModel {
  QString deviceId;
  QString name;
  QString platform;
  bool isActive = true;
  std::optional<QString> lastSeenAt;
  static DeviceModel fromJson(const Json& j);
};

struct LoginResult {
  QString token;
  QString expiresAt;
  UserProfile user;
  std::optional<SubscriptionInfo> subscription;
};

struct RegisterStartResult {
  QString email;
  qint64 expiresInMin = 10;
  bool sent = true;
};

struct MeResult {
  UserProfile user;
  std::optional<SubscriptionInfo> sub;
  std::optional<SubscriptionInfo> pending;
  qint64 devicesUsed = 0;
  bool stripeEnabled = false;
  Json dataUsage = Json::object();
};

struct ServerModel {
  QString id;
  QString name;
  QString country;
  QString countryCode;
  QString type = QStringLiteral("wireguard");
  QString host;
  qint64 port = 0;

  bool isSubscription() const { return type == QLatin1String("subscription"); }
  QString flag() const;
  static ServerModel fromJson(const Json& j);
};

struct VpnNode {
  QString name;
  QString protocol;
  Json outbound = Json::object();

  QString protocolLabel() const;
  static VpnNode fromJson(const Json& j);
};

struct ConfigResult {
  QString config;
  QString filename;
  ServerModel server;
  std::optional<qint64> speedMbps;
};

struct PlanModel {
  QString id;
  QString name;
  QString description;
  qint64 speedMbps = 0;
  qint64 dataLimitGb = 0;
  qint64 deviceLimit = 0;
  QMap<QString, double> prices;
  QMap<QString, double> regularPrices;
  QMap<QString, std::optional<qint64>> discountPercent;
  QString currency = QStringLiteral("EUR");

  QString speedLabel() const;
  QString dataLabel() const;
  bool hasDiscount(const QString& period) const;
  static PlanModel fromJson(const Json& j);
};

struct CheckoutResult {
  double amount = 0;
  QString currency = QStringLiteral("EUR");
  QString paymentId;
  QString url;
};

// Typed readers used by the records (throw TypeError).
namespace json {
const Json& requireObject(const Json& parent, const char* key);
QString requireString(const Json& parent, const char* key);
QString stringOr(const Json& parent, const char* key, const QString& fallback);
std::optional<QString> optString(const Json& parent, const char* key);
qint64 requireInt(const Json& parent, const char* key);
qint64 intOr(const Json& parent, const char* key, qint64 fallback);
std::optional<qint64> optInt(const Json& parent, const char* key);
bool boolOr(const Json& parent, const char* key, bool fallback);
double requireNumber(const Json& parent, const char* key);
const Json& requireArray(const Json& parent, const char* key);
std::optional<Json> optObject(const Json& parent, const char* key);
}  // namespace json

}  // namespace vedovozi
