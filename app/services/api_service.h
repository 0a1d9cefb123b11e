// The client's single gateway to the backend: sealed POSTs with signed headers.
#pragma once

#include "app/models.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vedovozi {

class DedavCrypto;
class SessionStore;

class ApiService {
 public:
  static ApiService& instance();

  // Tests: a service with its own envelope keys (server key given) and session.
  ApiService(std::shared_ptr<DedavCrypto> crypto, std::shared_ptr<SessionStore> session);
  ~ApiService();

  QCoro::Task<void> init();
  QString apiBase() const;
  QCoro::Task<void> setServerUrl(QString url);
  SessionStore& session() const;
  DedavCrypto& crypto() const;

  QCoro::Task<void> handshake();

  // Account and authentication.
  QCoro::Task<LoginResult> login(QString email, QString password);
  QCoro::Task<RegisterStartResult> registerStart(QString email);
  QCoro::Task<QString> registerVerify(QString email, QString code);
  QCoro::Task<LoginResult> registerComplete(QString regToken, QString email, QString fullName,
                                            QString password);
  QCoro::Task<void> forgot(QString email);
  QCoro::Task<MeResult> me();
  QCoro::Task<QList<DeviceModel>> devices();
  QCoro::Task<void> revokeDevice(DeviceModel device);
  QCoro::Task<void> logout();

  // Catalogue, commerce and usage.
  QCoro::Task<QList<ServerModel>> servers();
  QCoro::Task<QList<VpnNode>> serverNodes(ServerModel server);
  QCoro::Task<ConfigResult> serverConfig(ServerModel server);
  QCoro::Task<QList<PlanModel>> plans();
  QCoro::Task<SubscriptionInfo> subscribe(QString planId, QString period);
  QCoro::Task<CheckoutResult> checkout(QString subscriptionId);
  QCoro::Task<void> registerDevice();
  QCoro::Task<void> reportUsage(qint64 up, qint64 down);

  // The request primitive and its parts.
  struct HttpReply {
    int statusCode = 0;
    QByteArray contentType;  // the raw "Content-Type" value, empty when missing
    QByteArray body;
  };
  QCoro::Task<HttpReply> _post(QString path, Json payload, std::optional<QString> token);
  QCoro::Task<Json> _call(QString path, Json payload);
  // The reply body as text: UTF-8 for "application/json" without a charset, the named charset when
  // it is known, ISO-8859-1 otherwise. Bytes invalid in that charset throw NetworkError.
  static QString _decodeBody(const QByteArray& body, const QByteArray& contentType);
  Json _deviceFields() const;
  LoginResult _finishAuth(const Json& reply, const QString& email);

 private:
  struct Impl;
  std::unique_ptr<Impl> _d;
};

}  // namespace vedovozi
