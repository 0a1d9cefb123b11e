// Everything the backend keeps: accounts, sessions, devices, catalogue, plans, subscriptions,
// payments and usage, in one SQLite file. Every public operation is one locked unit of work and every
// change runs inside a transaction, so a failure never leaves a half-written row.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/db.h"

namespace vedovozi::backend {

using Json = nlohmann::ordered_json;

// A refusal the client is meant to see: answered sealed with "ok": false.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

struct DeviceFields {
  std::string deviceId;
  std::string name;
  std::string platform;
};

struct AuthContext {
  std::string accountId;
  std::string tokenHash;
  std::string deviceId;  // the listed device the session signed in on
};

// What a sign-in needs to know before the password is checked.
struct SignInState {
  std::optional<std::string> accountId;  // none for an address without an account
  bool trustedDevice = false;            // the device named is one the account has in use
  int failures = 0;                      // wrong passwords in a row
  std::int64_t lastFailure = 0;
};

struct ServerSpec {
  std::string id;  // generated when empty
  std::string name;
  std::string type = "wireguard";
  std::string country;
  std::string countryCode;
  std::string host;
  std::int64_t port = 0;
  std::string sourceUrl;
  std::string dns = "1.1.1.1";
  std::int64_t sort = 0;
};

struct NodeSpec {
  std::string id;  // generated when empty
  std::string serverId;
  std::string name;
  Json outbound;  // a complete core outbound; its "protocol" names the node's protocol
  std::int64_t sort = 0;
};

struct PlanPrice {
  std::string period;
  std::int64_t priceCents = 0;
  std::int64_t regularCents = 0;
  std::optional<std::int64_t> discountPercent;
};

struct PlanSpec {
  std::string id;
  std::string name;
  std::string description;
  std::int64_t speedMbps = 0;    // 0 = unlimited
  std::int64_t dataLimitGb = 0;  // 0 = unlimited
  std::int64_t deviceLimit = 0;  // 0 = unlimited
  std::string currency = "EUR";
  std::vector<PlanPrice> prices;
  std::int64_t sort = 0;
};

struct UsageTotals {
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t total() const { return up + down; }
};

struct PaymentView {
  std::string id;
  std::string status;  // "open", "paid", "void"
  std::string email;
  std::string planName;
  std::string period;
  std::int64_t amountCents = 0;
  std::string currency;
};

// Builds a complete core outbound for one of the four node protocols.
// `credential` is the password (shadowsocks, trojan) or the user id (vmess, vless).
Json makeOutbound(const std::string& protocol, const std::string& address, std::int64_t port,
                  const std::string& credential, const std::string& method = "aes-128-gcm",
                  const std::string& security = "none", const std::string& network = "tcp",
                  const std::string& sni = "");

class Store {
 public:
  struct Options {
    bool printOutbox = true;           // mirror every outbox message on standard output
    std::uint64_t scryptN = 1u << 14;  // password hashing cost
    // New devices an account may add in 24 hours: each one can take WireGuard addresses, so an
    // account cycling through device ids (add, revoke, add) is held back.
    int newDevicesPerDay = 20;
  };

  Store(const std::filesystem::path& dataDir, Options options);
  ~Store();

  const std::filesystem::path& dataDir() const { return _dataDir; }

  // The application clock (codes, sessions, subscriptions, usage months). Tests move it forward.
  std::int64_t now() const;
  void advanceClock(std::int64_t seconds) { _clockOffset += seconds; }

  // Accounts.
  Json registerStart(const std::string& email);
  Json registerVerify(const std::string& email, const std::string& code);
  Json registerComplete(const std::string& regToken, const std::string& email, const std::string& fullName,
                        const std::string& password, const DeviceFields& device);
  Json login(const std::string& email, const std::string& password, const DeviceFields& device);
  void forgot(const std::string& email, const std::string& baseUrl);
  // Sets a new password through a reset link; false when the link is unknown, used or expired.
  bool resetPassword(const std::string& token, const std::string& newPassword);
  bool resetTokenValid(const std::string& token);
  std::optional<AuthContext> authenticate(const std::string& bearerToken);
  // Wrong passwords in a row per account, kept in the database so a restart does not lift a lock.
  // `email` is normalised already.
  SignInState signInState(const std::string& email, const std::string& deviceId);
  void recordSignInFailure(const std::string& accountId);
  void clearSignInFailures(const std::string& accountId);
  // Lifts the lock of an account (administration); false when there is no such account.
  bool unlockAccount(const std::string& email);
  void logout(const AuthContext& auth);
  Json me(const AuthContext& auth);

  // Devices.
  Json listDevices(const AuthContext& auth);
  void revokeDevice(const AuthContext& auth, const std::string& deviceId);
  Json registerDevice(const AuthContext& auth, const DeviceFields& device);

  // Catalogue.
  Json servers();
  Json serverNodes(const AuthContext& auth, const std::string& serverId);
  Json serverConfig(const AuthContext& auth, const std::string& serverId, const DeviceFields& device);
  Json plans();

  // Commerce.
  Json subscribe(const AuthContext& auth, const std::string& planId, const std::string& period);
  Json checkout(const AuthContext& auth, const std::string& subscriptionId, const std::string& baseUrl);
  std::optional<PaymentView> payment(const std::string& paymentId);
  // Marks an open payment paid and activates its subscription; returns the payment as it is afterwards.
  std::optional<PaymentView> pay(const std::string& paymentId);

  // Usage.
  Json reportUsage(const AuthContext& auth, const std::string& deviceId, std::int64_t up, std::int64_t down);
  UsageTotals accountUsage(const std::string& email, std::optional<std::int64_t> at = std::nullopt);
  UsageTotals deviceUsage(const std::string& email, const std::string& deviceId,
                          std::optional<std::int64_t> at = std::nullopt);

  // Settings.
  bool stripeEnabled();
  void setStripeEnabled(bool enabled);
  // A serve flag can force the setting for one run without writing it.
  void setStripeOverride(std::optional<bool> value) { _stripeOverride = value; }

  // Administration.
  std::string createUser(const std::string& email, const std::string& password, const std::string& fullName);
  Json listAccounts();
  Json listServers();
  Json listNodes();
  Json listPlans();
  Json listRequests();
  Json listPayments();
  std::string addServer(ServerSpec spec);
  bool removeServer(const std::string& id);
  std::string addNode(NodeSpec spec);
  bool removeNode(const std::string& id);
  void addPlan(const PlanSpec& spec);  // replaces a plan with the same id
  bool removePlan(const std::string& id);
  // Activates the pending request of the account, or, with a plan and period, a new subscription.
  Json activateSubscription(const std::string& email, const std::optional<std::string>& planId,
                            const std::optional<std::string>& period);
  int cancelSubscription(const std::string& email);
  // Installs the demo catalogue (idempotent: generated secrets are kept) and returns the demo nodes.
  Json seedDemo();
  Json demoNodes();

 private:
  std::string hashPassword(const std::string& password) const;
  bool verifyPassword(const std::string& password, const std::string& stored) const;
  void writeOutbox(const std::string& email, const std::string& subject, const std::string& text);
  std::optional<std::string> accountIdByEmail(const std::string& email);
  Json authReply(const std::string& accountId, const DeviceFields& device);
  // Lists the device a session signs in on (a new one holds no slot of the plan yet).
  void listSessionDeviceLocked(const std::string& accountId, const DeviceFields& device);
  Json userJson(const std::string& accountId);
  Json subscriptionJson(Statement& row);
  std::optional<Json> activeSubscription(const std::string& accountId);
  std::optional<Json> pendingSubscription(const std::string& accountId);
  void activateLocked(const std::string& subscriptionId);
  // Registers or refreshes a device under the subscription's device limit; returns its row id.
  std::string registerDeviceLocked(const AuthContext& auth, const DeviceFields& device,
                                   const Json& subscription);
  std::string insertSubscriptionLocked(const std::string& accountId, const std::string& planId,
                                       const std::string& period);
  std::optional<PaymentView> paymentLocked(const std::string& paymentId);
  void migrate();

  std::filesystem::path _dataDir;
  Options _options;
  std::mutex _mutex;
  Database _db;
  std::atomic<std::int64_t> _clockOffset{0};
  std::optional<bool> _stripeOverride;
  std::int64_t _outboxCounter = 0;
};

// The device id a session is tied to when a sign-in names none (the client's own fallback).
inline constexpr const char* kUnknownDeviceId = "dedav-unknown";

// The address after NFKC normalisation with case folding and trimming; throws ApiError 400 when it
// is not valid UTF-8 or not an address.
std::string normaliseEmail(const std::string& email);
// The key under which a normalised address is unique: its confusable skeleton, so that look-alike
// letters of other scripts do not make a second account.
std::string emailUniquenessKey(const std::string& normalised);

}  // namespace vedovozi::backend
