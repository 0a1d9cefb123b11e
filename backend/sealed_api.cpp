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
    LimitNote note = limitBefore(apiPath, opened->payload, req.remote_addr);
    try {
      reply = handler->second(*_store, Call{in, auth, base});
    } catch (const ApiError& e) {
      limitAfter(apiPath, note, req.remote_addr, &e);
      throw;
    }
    limitAfter(apiPath, note, req.remote_addr, nullptr);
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

// The address a sign-in or mail names, as the store normalises it; none when it is not an address.
// Such requests fail anyway and never enter a table kept per account or recipient.
std::optional<std::string> emailOf(const Json& payload) {
  auto it = payload.find("email");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  try {
    return normaliseEmail(it->get<std::string>());
  } catch (const ApiError&) {
    return std::nullopt;
  }
}

std::string deviceIdOf(const Json& payload) {
  auto it = payload.find("device_id");
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

[[noreturn]] void tooMany(const std::string& code, const std::string& what, std::int64_t wait) {
  throw ApiError(429, code, what + " " + retryText(wait));
}

}  // namespace

BackendServer::LimitNote BackendServer::limitBefore(const std::string& apiPath, const Json& payload,
                                                    const std::string& address) {
  const RateLimits& r = _options.rates;
  std::int64_t now = _store->now();
  LimitNote note;
  if (apiPath == "/auth/login") {
    if (auto wait =
            _signInsByAddress.waitFor(address, now, r.signInWindowSeconds, r.signInAttemptsPerAddress))
      tooMany("too_many_attempts", "Too many sign-in attempts from your network.", wait);
    if (auto wait = _failedSignInsByAddress.waitFor(address, now, r.signInFailureWindowSeconds,
                                                    r.signInFailuresPerAddress))
      tooMany("too_many_attempts", "Too many failed sign-ins from your network.", wait);
    _signInsByAddress.add(address, now, r.signInWindowSeconds);
    note.email = emailOf(payload);
    if (note.email) note.signIn = _store->signInState(*note.email, deviceIdOf(payload));
    // A device the account already uses gets in with the right password whatever the lock: a
    // stranger's guesses cannot keep the owner out. Its wrong passwords still count.
    std::int64_t locked = 0;
    if (note.signIn.accountId)
      locked = signInLockRemaining(note.signIn.failures, note.signIn.lastFailure, now, r);
    else if (note.email)
      locked = _unknownSignInLocks.lockedFor(*note.email, now, r);  // answers like an account
    note.locked = locked > 0;
    if (!note.signIn.trustedDevice) {
      if (locked > 0) {
        // Counted against the guesser's address, or one guess per lock period would go on for ever.
        _failedSignInsByAddress.add(address, now, r.signInFailureWindowSeconds);
        tooMany("too_many_attempts", "Too many wrong passwords for this account.", locked);
      }
      if (auto wait = _failedSignIns.waitFor("", now, r.signInWindowSeconds, r.signInFailuresGlobal))
        tooMany("too_many_attempts", "Too many failed sign-ins on the service right now.", wait);
    }
  } else if (apiPath == "/auth/register/verify") {
    if (auto wait =
            _guessesByAddress.waitFor(address, now, r.codeGuessWindowSeconds, r.codeGuessesPerAddress))
      tooMany("too_many_attempts", "Too many wrong codes from your network.", wait);
  } else if (apiPath == "/auth/register/start" || apiPath == "/auth/forgot") {
    note.email = emailOf(payload);
    if (auto wait = _mailsByAddress.waitFor(address, now, r.mailWindowSeconds, r.mailsPerAddress))
      tooMany("too_many_requests", "Too many e-mails were requested from your network.", wait);
    if (note.email) {
      if (auto wait = _mailsByRecipient.waitFor(*note.email, now, r.mailWindowSeconds, r.mailsPerRecipient))
        tooMany("too_many_requests", "Too many e-mails were sent to this address.", wait);
      _mailsByRecipient.add(*note.email, now, r.mailWindowSeconds);
    }
    _mailsByAddress.add(address, now, r.mailWindowSeconds);
  }
  return note;
}

void BackendServer::limitAfter(const std::string& apiPath, const LimitNote& note, const std::string& address,
                               const ApiError* failure) {
  const RateLimits& r = _options.rates;
  std::int64_t now = _store->now();
  if (apiPath == "/auth/login") {
    if (!failure) {
      // The owner getting in on their own device leaves the lock for everyone else.
      if (note.signIn.accountId && note.signIn.failures > 0 && !note.locked)
        _store->clearSignInFailures(*note.signIn.accountId);
    } else if (failure->code == "invalid_credentials") {
      _failedSignInsByAddress.add(address, now, r.signInFailureWindowSeconds);
      _failedSignIns.add("", now, r.signInWindowSeconds);
      if (note.signIn.accountId)
        _store->recordSignInFailure(*note.signIn.accountId);
      else if (note.email)
        _unknownSignInLocks.failed(*note.email, now);
    }
  } else if (apiPath == "/auth/register/verify" && failure &&
             (failure->code == "invalid_code" || failure->code == "too_many_attempts")) {
    _guessesByAddress.add(address, now, r.codeGuessWindowSeconds);
  }
}

std::pair<int, std::string> BackendServer::handleApiDirect(
    const std::string& path, const std::multimap<std::string, std::string>& headers,
    const std::string& body) {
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
