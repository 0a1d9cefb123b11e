// The client's error types. Each has a text form, which is what a screen shows.
#pragma once

#include <QString>

#include <exception>
#include <string>

namespace vedovozi {

// Base of every error raised by the client's own code.
class VedovoziError : public std::exception {
 public:
  explicit VedovoziError(QString message) : _message(std::move(message)), _utf8(_message.toStdString()) {}
  const QString& message() const { return _message; }
  virtual QString text() const = 0;
  const char* what() const noexcept override { return _utf8.c_str(); }

 private:
  QString _message;
  std::string _utf8;
};

// A plain failure of the client's own code: "Exception: " + message.
class AppException : public VedovoziError {
 public:
  using VedovoziError::VedovoziError;
  QString text() const override { return QStringLiteral("Exception: ") + message(); }
};

// A refusal by the backend. The text form is the message alone.
class ApiException : public VedovoziError {
 public:
  ApiException(QString message, int statusCode)
      : VedovoziError(std::move(message)), _statusCode(statusCode) {}
  int statusCode() const { return _statusCode; }
  QString text() const override { return message(); }

 private:
  int _statusCode;
};

// An envelope failure: "CryptoException: " + message.
class CryptoException : public VedovoziError {
 public:
  using VedovoziError::VedovoziError;
  QString text() const override { return QStringLiteral("CryptoException: ") + message(); }
};

// A backend record of the wrong shape.
class TypeError : public VedovoziError {
 public:
  using VedovoziError::VedovoziError;
  QString text() const override { return QStringLiteral("TypeError: ") + message(); }
};

// An operation the client does not offer (yet): "Unsupported operation: " + message.
class UnsupportedOperation : public VedovoziError {
 public:
  using VedovoziError::VedovoziError;
  QString text() const override { return QStringLiteral("Unsupported operation: ") + message(); }
};

// A failure of the network or of parsing a reply (not a refusal by the backend).
class NetworkError : public VedovoziError {
 public:
  using VedovoziError::VedovoziError;
  QString text() const override { return message(); }
};

// Turns any caught exception into the text a screen shows.
QString errorText(const std::exception& e);
QString errorText(std::exception_ptr e);

}  // namespace vedovozi
