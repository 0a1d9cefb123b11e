#include "app/models.h"

#include "app/errors.h"

#include <cmath>
#include <limits>

namespace vedovozi {

namespace json {
namespace {

QString typeName(const Json& v) {
  if (v.is_number_integer()) return QStringLiteral("integer");
  if (v.is_number_float()) return QStringLiteral("fractional number");
  return QString::fromLatin1(v.type_name());
}

[[noreturn]] void wrongType(const char* key, const char* expected, const Json& got) {
  throw TypeError(QStringLiteral("\"%1\" must be %2, got %3")
                      .arg(QString::fromUtf8(key), QString::fromLatin1(expected), typeName(got)));
}

[[noreturn]] void missing(const char* key, const char* expected) {
  throw TypeError(
      QStringLiteral("\"%1\" is required (%2)").arg(QString::fromUtf8(key), QString::fromLatin1(expected)));
}

const Json& asObject(const Json& parent) {
  if (!parent.is_object())
    throw TypeError(QStringLiteral("expected a JSON object, got %1").arg(typeName(parent)));
  return parent;
}

// The member, or nullptr when it is absent or null (both take the default).
const Json* member(const Json& parent, const char* key) {
  const Json& obj = asObject(parent);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& required(const Json& parent, const char* key, const char* expected) {
  const Json* v = member(parent, key);
  if (!v) missing(key, expected);
  return *v;
}

QString toText(const Json& v, const char* key) {
  if (!v.is_string()) wrongType(key, "a text", v);
  return QString::fromStdString(v.get_ref<const std::string&>());
}

// Integers only: 10.0 is a fractional number and is refused.
qint64 toInt(const Json& v, const char* key) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
      throw TypeError(QStringLiteral("\"%1\" is out of range").arg(QString::fromUtf8(key)));
    return static_cast<qint64>(v.get<std::uint64_t>());
  }
  if (!v.is_number_integer()) wrongType(key, "an integer", v);
  return v.get<std::int64_t>();
}

bool toBool(const Json& v, const char* key) {
  if (!v.is_boolean()) wrongType(key, "a boolean", v);
  return v.get<bool>();
}

double toReal(const Json& v, const char* key) {
  if (!v.is_number()) wrongType(key, "a number", v);
  return v.get<double>();
}

// A JSON object of numbers keyed by text (the plans' price maps).
QMap<QString, double> realMap(const Json& parent, const char* key) {
  QMap<QString, double> out;
  const Json* v = member(parent, key);
  if (!v) return out;
  if (!v->is_object()) wrongType(key, "an object", *v);
  for (auto it = v->begin(); it != v->end(); ++it) {
    const std::string entry = std::string(key) + "." + it.key();
    out.insert(QString::fromStdString(it.key()), toReal(it.value(), entry.c_str()));
  }
  return out;
}

}  // namespace

const Json& requireObject(const Json& parent, const char* key) {
  const Json& v = required(parent, key, "an object");
  if (!v.is_object()) wrongType(key, "an object", v);
  return v;
}

QString requireString(const Json& parent, const char* key) {
  return toText(required(parent, key, "a text"), key);
}

QString stringOr(const Json& parent, const char* key, const QString& fallback) {
  const Json* v = member(parent, key);
  return v ? toText(*v, key) : fallback;
}

std::optional<QString> optString(const Json& parent, const char* key) {
  const Json* v = member(parent, key);
  if (!v) return std::nullopt;
  return toText(*v, key);
}

qint64 requireInt(const Json& parent, const char* key) {
  return toInt(required(parent, key, "an integer"), key);
}

qint64 intOr(const Json& parent, const char* key, qint64 fallback) {
  const Json* v = member(parent, key);
  return v ? toInt(*v, key) : fallback;
}

std::optional<qint64> optInt(const Json& parent, const char* key) {
  const Json* v = member(parent, key);
  if (!v) return std::nullopt;
  return toInt(*v, key);
}

bool boolOr(const Json& parent, const char* key, bool fallback) {
  const Json* v = member(parent, key);
  return v ? toBool(*v, key) : fallback;
}

double requireNumber(const Json& parent, const char* key) {
  return toReal(required(parent, key, "a number"), key);
}

const Json& requireArray(const Json& parent, const char* key) {
  const Json& v = required(parent, key, "an array");
  if (!v.is_array()) wrongType(key, "an array", v);
  return v;
}

std::optional<Json> optObject(const Json& parent, const char* key) {
  const Json* v = member(parent, key);
  if (!v) return std::nullopt;
  if (!v->is_object()) wrongType(key, "an object", *v);
  return *v;
}

}  // namespace json

namespace {

QString dataLabelFor(qint64 dataLimitGb) {
  if (dataLimitGb != 0) return QString::number(dataLimitGb) + QStringLiteral(" GB/mo");
  return QStringLiteral("Unlimited data");
}

}  // namespace

UserProfile UserProfile::fromJson(const Json& j) {
  json::requireString(j, "id");
  UserProfile u;
  u.email = json::stringOr(j, "email", {});
  u.fullName = json::stringOr(j, "full_name", {});
  json::optString(j, "created_at");
  return u;
}

SubscriptionInfo SubscriptionInfo::fromJson(const Json& j) {
  SubscriptionInfo s;
  s.id = json::requireString(j, "id");
  s.planId = json::optString(j, "plan_id");
  s.planName = json::optString(j, "plan_name");
  s.period = json::stringOr(j, "period", {});
  json::stringOr(j, "status", {});
  s.speedMbps = json::optInt(j, "speed_mbps");
  s.dataLimitGb = json::intOr(j, "data_limit_gb", 0);
  s.deviceLimit = json::optInt(j, "device_limit");
  s.startsAt = json::optString(j, "starts_at");
  s.expiresAt = json::optString(j, "expires_at");
  return s;
}

QString SubscriptionInfo::dataLabel() const {
  return dataLabelFor(dataLimitGb);
}

QString SubscriptionInfo::speedLabel() const {
  if (speedMbps && *speedMbps != 0) return QString::number(*speedMbps) + QStringLiteral(" Mbps");
  return QStringLiteral("Unlimited");
}

QString SubscriptionInfo::periodLabel() const {
  return periodCaption(period);
}

QString periodCaption(const QString& period) {
  if (period == QLatin1String("monthly")) return QStringLiteral("Monthly");
  if (period == QLatin1String("halfyear")) return QStringLiteral("6 Months");
  if (period == QLatin1String("yearly")) return QStringLiteral("Year");
  return period;
}

DeviceModel DeviceModel::fromJson(const Json& j) {
  json::requireString(j, "id");
  DeviceModel d;
  d.deviceId = json::stringOr(j, "device_id", {});
  d.name = json::stringOr(j, "name", {});
  d.platform = json::stringOr(j, "platform", {});
  d.isActive = json::boolOr(j, "is_active", true);
  d.lastSeenAt = json::optString(j, "last_seen_at");
  return d;
}

ServerModel ServerModel::fromJson(const Json& j) {
  ServerModel s;
  s.id = json::requireString(j, "id");
  s.name = json::requireString(j, "name");
  s.country = json::stringOr(j, "country", {});
  s.countryCode = json::stringOr(j, "country_code", {});
  s.type = json::stringOr(j, "type", QStringLiteral("wireguard"));
  json::stringOr(j, "source_url", {});
  s.host = json::stringOr(j, "host", {});
  s.port = json::intOr(j, "port", 0);
  return s;
}

QString ServerModel::flag() const {
  if (countryCode.isEmpty()) {
    return isSubscription() ? QString::fromUcs4(U"\U0001F517", 1) : QString::fromUcs4(U"\U0001F30D", 1);
  }
  // Each letter moves to its regional indicator symbol: "DE" -> U+1F1E9 U+1F1EA.
  const QString upper = countryCode.toUpper();
  std::u32string points;
  points.reserve(static_cast<std::size_t>(upper.size()));
  for (QChar c : upper) points.push_back(static_cast<char32_t>(c.unicode()) + 127397);
  return QString::fromStdU32String(points);
}

VpnNode VpnNode::fromJson(const Json& j) {
  VpnNode n;
  n.name = json::stringOr(j, "name", {});
  n.protocol = json::stringOr(j, "protocol", {});
  n.outbound = json::optObject(j, "outbound").value_or(Json::object());
  return n;
}

QString VpnNode::protocolLabel() const {
  if (protocol == QLatin1String("shadowsocks")) return QStringLiteral("SS");
  if (protocol == QLatin1String("vmess")) return QStringLiteral("VMess");
  if (protocol == QLatin1String("vless")) return QStringLiteral("VLESS");
  if (protocol == QLatin1String("trojan")) return QStringLiteral("Trojan");
  return protocol.toUpper();
}

PlanModel PlanModel::fromJson(const Json& j) {
  PlanModel p;
  p.id = json::requireString(j, "id");
  p.name = json::requireString(j, "name");
  p.description = json::stringOr(j, "description", {});
  p.speedMbps = json::intOr(j, "speed_mbps", 0);
  p.dataLimitGb = json::intOr(j, "data_limit_gb", 0);
  p.deviceLimit = json::intOr(j, "device_limit", 0);
  p.prices = json::realMap(j, "prices");
  p.regularPrices = json::realMap(j, "regular_prices");
  if (auto discounts = json::optObject(j, "discount_percent")) {
    for (auto it = discounts->begin(); it != discounts->end(); ++it) {
      const QString period = QString::fromStdString(it.key());
      const Json& v = it.value();
      if (v.is_null()) {
        p.discountPercent.insert(period, std::nullopt);
        continue;
      }
      if (!v.is_number())
        throw TypeError(QStringLiteral("\"discount_percent.%1\" must be a number or null").arg(period));
      if (v.is_number_float()) {
        // Fractional percents are cut toward zero: 12.9 -> 12, -3.5 -> -3.
        const double t = std::trunc(v.get<double>());
        if (!(t >= -9.2e18 && t <= 9.2e18))
          throw TypeError(QStringLiteral("\"discount_percent.%1\" is out of range").arg(period));
        p.discountPercent.insert(period, static_cast<qint64>(t));
      } else {
        p.discountPercent.insert(period, json::requireInt(*discounts, it.key().c_str()));
      }
    }
  }
  p.currency = json::stringOr(j, "currency", QStringLiteral("EUR"));
  return p;
}

QString PlanModel::speedLabel() const {
  if (speedMbps != 0) return QString::number(speedMbps) + QStringLiteral(" Mbps");
  return QStringLiteral("Unlimited speed");
}

QString PlanModel::dataLabel() const {
  return dataLabelFor(dataLimitGb);
}

bool PlanModel::hasDiscount(const QString& period) const {
  auto it = discountPercent.constFind(period);
  return it != discountPercent.constEnd() && it->value_or(0) > 0;
}

}  // namespace vedovozi
