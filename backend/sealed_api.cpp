// The sealed request pipeline: fault hooks, the envelope, authentication, rate limits, the handler,
// and the sealed answer.
#include <httplib.h>

#include <iostream>

#include "backend/api_routes.h"
#include "backend/protocol.h"
#include "backend/server.h"
#include "backend/server_internal.h"
#include "backend/util.h"

namespace vedovozi::backend {

using namespace server_detail;

void BackendServer::handleApi(const httplib::Request& req, httplib::Response& res) {
  std::string apiPath = req.path.rfind(kApiPrefix, 0) == 0 ? req.path.substr(kApiPrefix.size()) : req.path;
  record(apiPath, req);

  std::optional<ResponseOverride> fault;
  {
    FaultProvider provider;
    {
      std::lock_guard<std::mutex> lock(_hookMutex);
      provider = _faults;
    }
    if (provider) fault = provider(apiPath);
  }
  if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  if (fault && fault->body) {
    std::string body = *fault->body;
    if (fault->sealBody) {
      auto keys = _protocol->keysFor(header(req, wire::envelope::kHeaderClientPub).value_or(""));
      if (!keys)
        return sendPlain(res, 400, "bad_client_key", "The client key is not a valid X25519 public key.");
      body = wire::envelope::sealText(keys->enc, body);
    }
    body.insert(0, fault->bodyPrefix);
    res.status = fault->status.value_or(200);
    res.set_content(body, fault->contentType.value_or("application/json"));
    return;
  }

  auto applyFault = [&] {
    if (!fault) return;
    if (fault->status) res.status = *fault->status;
    if (fault->contentType) {
      res.headers.erase("Content-Type");
      res.set_header("Content-Type", *fault->contentType);
    }
  };

  const auto& table = handlers();
  auto handler = table.find(apiPath);
  if (handler == table.end()) {
    sendPlain(res, 404, "not_found", "There is no such endpoint.");
    return applyFault();
  }

  SignedHeaders h{header(req, wire::envelope::kHeaderKeyId), header(req, wire::envelope::kHeaderClientPub),
                  header(req, wire::envelope::kHeaderTimestamp), header(req, wire::envelope::kHeaderNonce),
                  header(req, wire::envelope::kHeaderSignature)};
  std::optional<Protocol::Opened> opened;
  try {
    opened = _protocol->open(h, req.body, req.remote_addr, wallClock());
  } catch (const ProtocolError& e) {
    sendPlain(res, e.status, e.code, e.message);
    return applyFault();
  }
  // Serialised only for the test log: a payload is never walked recursively otherwise.
  if (_options.recordRequests) recordPayload(apiPath, opened->payload.dump());

  Json reply;
  res.status = 200;
  try {
    std::optional<AuthContext> auth;
    if (auto authz = header(req, "Authorization"); authz && authz->rfind("Bearer ", 0) == 0)
      auth = _store->authenticate(trim(authz->substr(7)));
    Payload in(opened->payload);
    std::string base = baseUrl();
    limitBefore(apiPath, opened->payload, req.remote_addr);
    try {
      reply = handler->second(*_store, Call{in, auth, base});
    } catch (const ApiError& e) {
      limitAfter(apiPath, opened->payload, req.remote_addr, &e);
      throw;
    }
    limitAfter(apiPath, opened->payload, req.remote_addr, nullptr);
  } catch (const ApiError& e) {
    res.status = e.status;
    reply = plainError(e.code, e.what());
  } catch (const std::exception& e) {
    std::cerr << "backend: " << apiPath << " failed: " << e.what() << std::endl;
    res.status = 500;
    reply = plainError("internal_error", "The server could not handle this request.");
  }
  // An envelope is ciphertext in Base64 and barely shrinks, yet compressing it cost a third of a
  // round trip. The HTTP library compresses only a bare "application/json", so the charset is named.
  res.set_content(Protocol::seal(opened->keys, reply), "application/json; charset=utf-8");
  applyFault();
}

namespace {

// The account a sign-in or mail names, as the store would normalise it; the raw text when it is not
// an address (such requests fail anyway, but still count).
std::string emailKey(const Json& payload) {
  auto it = payload.find("email");
  if (it == payload.end() || !it->is_string()) return {};
  std::string raw = it->get<std::string>();
  try {
    return normaliseEmail(raw);
  } catch (const ApiError&) {
    return toLowerAscii(trim(raw)).substr(0, 320);
  }
}

[[noreturn]] void tooMany(const std::string& code, const std::string& what, std::int64_t wait) {
  throw ApiError(429, code, what + " " + retryText(wait));
}

}  // namespace

void BackendServer::limitBefore(const std::string& apiPath, const Json& payload, const std::string& address) {
  const RateLimits& r = _options.rates;
  std::int64_t now = _store->now();
  if (apiPath == "/auth/login") {
    std::string account = emailKey(payload);
    if (auto wait = _signInLocks.lockedFor(account, now, r))
      tooMany("too_many_attempts", "Too many wrong passwords for this account.", wait);
    if (auto wait = _signInsByAddress.waitFor(address, now, r.signInWindowSeconds, r.signInAttemptsPerAddress))
      tooMany("too_many_attempts", "Too many sign-in attempts from your network.", wait);
    _signInsByAddress.add(address, now, r.signInWindowSeconds);
  } else if (apiPath == "/auth/register/verify") {
    if (auto wait = _guessesByAddress.waitFor(address, now, r.codeGuessWindowSeconds, r.codeGuessesPerAddress))
      tooMany("too_many_attempts", "Too many wrong codes from your network.", wait);
  } else if (apiPath == "/auth/register/start" || apiPath == "/auth/forgot") {
    std::string recipient = emailKey(payload);
    if (auto wait = _mailsByAddress.waitFor(address, now, r.mailWindowSeconds, r.mailsPerAddress))
      tooMany("too_many_requests", "Too many e-mails were requested from your network.", wait);
    if (auto wait = _mailsByRecipient.waitFor(recipient, now, r.mailWindowSeconds, r.mailsPerRecipient))
      tooMany("too_many_requests", "Too many e-mails were sent to this address.", wait);
    _mailsByAddress.add(address, now, r.mailWindowSeconds);
    _mailsByRecipient.add(recipient, now, r.mailWindowSeconds);
  }
}

void BackendServer::limitAfter(const std::string& apiPath, const Json& payload, const std::string& address,
                               const ApiError* failure) {
  std::int64_t now = _store->now();
  if (apiPath == "/auth/login") {
    if (!failure)
      _signInLocks.succeeded(emailKey(payload));
    else if (failure->code == "invalid_credentials")
      _signInLocks.failed(emailKey(payload), now);
  } else if (apiPath == "/auth/register/verify" && failure &&
             (failure->code == "invalid_code" || failure->code == "too_many_attempts")) {
    _guessesByAddress.add(address, now, _options.rates.codeGuessWindowSeconds);
  }
}

std::pair<int, std::string> BackendServer::handleApiDirect(
    const std::string& path, const std::multimap<std::string, std::string>& headers, const std::string& body) {
  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.remote_addr = "127.0.0.1";
  for (const auto& [k, v] : headers) req.headers.emplace(k, v);
  req.body = body;
  httplib::Response res;
  try {
    handleApi(req, res);
  } catch (...) {
    // The HTTP library answers an escaped exception through the exception handler.
    sendPlain(res, 500, "internal_error", "The server could not handle this request.");
  }
  return {res.status, res.body};
}

}  // namespace vedovozi::backend
