// Rate limits on the endpoints that cost the server (password hashing) or reach a mailbox, and the
// counters behind them. Counters live in memory: a restart forgets them, which at worst grants one
// more window of attempts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vedovozi::backend {

struct RateLimits {
  // Sign-in: after this many wrong passwords in a row an account is locked for signInLockSeconds,
  // doubling with each further wrong password after a lock, up to signInMaxLockSeconds. A right
  // password resets the count. Locked accounts are refused before the password is checked.
  int signInFailuresPerAccount = 5;
  std::int64_t signInLockSeconds = 60;
  std::int64_t signInMaxLockSeconds = 3600;
  // Sign-in attempts (right or wrong) per client address in a sliding window.
  int signInAttemptsPerAddress = 30;
  std::int64_t signInWindowSeconds = 600;
  // Failed sign-ins (wrong passwords, and attempts refused because the account is locked) per
  // client address per hour: the guesser's address is held back, not only the account.
  int signInFailuresPerAddress = 20;
  std::int64_t signInFailureWindowSeconds = 3600;
  // Wrong passwords on the whole service per signInWindowSeconds, whatever the account or address:
  // past it, sign-ins are refused before the password is checked (spraying one password over many
  // accounts from many addresses). A device the account already uses is exempt, like from a lock.
  int signInFailuresGlobal = 300;
  // Keys each in-memory counter table holds (addresses, recipients, unknown e-mail addresses).
  std::size_t trackedKeys = 100000;
  // Wrong registration codes per client address, whatever the code or e-mail address.
  int codeGuessesPerAddress = 10;
  std::int64_t codeGuessWindowSeconds = 3600;
  // Mails (registration codes, reset links) per client address and per recipient.
  int mailsPerAddress = 10;
  int mailsPerRecipient = 5;
  std::int64_t mailWindowSeconds = 3600;
};

// Events per key within a sliding window. The number of keys is capped: past the cap, keys whose
// events have all aged out are dropped, then the least recently used.
class WindowCounter {
 public:
  explicit WindowCounter(std::size_t maxKeys = 100000) : _maxKeys(maxKeys) {}
  // Events of `key` in (now - window, now].
  int count(const std::string& key, std::int64_t now, std::int64_t window);
  void add(const std::string& key, std::int64_t now, std::int64_t window);
  // Seconds until count() drops below `limit` (0 when it already is).
  std::int64_t waitFor(const std::string& key, std::int64_t now, std::int64_t window, int limit);

 private:
  void trim(std::deque<std::int64_t>& events, std::int64_t now, std::int64_t window);
  void makeRoom(std::int64_t now, std::int64_t window);
  std::size_t _maxKeys;
  std::mutex _mutex;
  std::map<std::string, std::deque<std::int64_t>> _events;
};

// Seconds an account with `failures` wrong passwords in a row, the last at `last`, stays locked.
std::int64_t signInLockRemaining(int failures, std::int64_t last, std::int64_t now, const RateLimits& limits);

// Wrong passwords in a row per key, with the lock they lead to. Used for e-mail addresses that have
// no account, so that they answer like accounts do; locks of accounts live in the database.
class SignInLocks {
 public:
  explicit SignInLocks(std::size_t maxKeys = 100000) : _maxKeys(maxKeys) {}
  // Seconds the account stays locked; 0 when it may try.
  std::int64_t lockedFor(const std::string& account, std::int64_t now, const RateLimits& limits);
  void failed(const std::string& account, std::int64_t now);

 private:
  struct Entry {
    int failures = 0;
    std::int64_t last = 0;
  };
  std::size_t _maxKeys;
  std::mutex _mutex;
  std::map<std::string, Entry> _entries;
};

// The network block an address belongs to, for limits that one host could dodge by rotating its
// addresses: "a.b.c.0/24" for IPv4, the first 64 bits and "/64" for IPv6, the text itself otherwise.
std::string addressBlock(const std::string& address);

// "Please try again in 3 minutes." for a wait in seconds.
std::string retryText(std::int64_t seconds);

}  // namespace vedovozi::backend
