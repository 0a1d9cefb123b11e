#include "backend/limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vedovozi::backend {

void WindowCounter::trim(std::deque<std::int64_t>& events, std::int64_t now, std::int64_t window) {
  while (!events.empty() && events.front() <= now - window) events.pop_front();
}

void WindowCounter::makeRoom(std::int64_t now, std::int64_t window) {
  if (_events.size() < _maxKeys) return;
  for (auto it = _events.begin(); it != _events.end();) {
    trim(it->second, now, window);
    it = it->second.empty() ? _events.erase(it) : std::next(it);
  }
  while (_events.size() >= _maxKeys) {
    auto oldest = std::min_element(_events.begin(), _events.end(), [](const auto& a, const auto& b) {
      return a.second.back() < b.second.back();
    });
    _events.erase(oldest);
  }
}

int WindowCounter::count(const std::string& key, std::int64_t now, std::int64_t window) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _events.find(key);
  if (it == _events.end()) return 0;
  trim(it->second, now, window);
  return static_cast<int>(it->second.size());
}

void WindowCounter::add(const std::string& key, std::int64_t now, std::int64_t window) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_events.count(key)) makeRoom(now, window);
  auto& events = _events[key];
  trim(events, now, window);
  events.push_back(now);
  // Only the newest events can matter for any limit below this size.
  if (events.size() > 10000) events.pop_front();
}

std::int64_t WindowCounter::waitFor(const std::string& key, std::int64_t now, std::int64_t window,
                                    int limit) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _events.find(key);
  if (it == _events.end()) return 0;
  trim(it->second, now, window);
  auto& events = it->second;
  if (limit <= 0) return window;
  if (static_cast<int>(events.size()) < limit) return 0;
  // The event that has to age out for the count to drop below the limit.
  std::int64_t t = events[events.size() - static_cast<std::size_t>(limit)];
  return std::max<std::int64_t>(1, t + window - now);
}

std::int64_t signInLockRemaining(int failures, std::int64_t last, std::int64_t now,
                                 const RateLimits& limits) {
  if (failures < limits.signInFailuresPerAccount) return 0;
  int over = failures - limits.signInFailuresPerAccount;
  std::int64_t lockSeconds = limits.signInLockSeconds;
  for (int i = 0; i < over && lockSeconds < limits.signInMaxLockSeconds; ++i) lockSeconds *= 2;
  lockSeconds = std::min(lockSeconds, limits.signInMaxLockSeconds);
  std::int64_t until = last + lockSeconds;
  return until > now ? until - now : 0;
}

std::int64_t SignInLocks::lockedFor(const std::string& account, std::int64_t now, const RateLimits& limits) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _entries.find(account);
  if (it == _entries.end()) return 0;
  return signInLockRemaining(it->second.failures, it->second.last, now, limits);
}

void SignInLocks::failed(const std::string& account, std::int64_t now) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_entries.count(account) && _entries.size() >= _maxKeys) {
    // Forget the account that failed longest ago.
    auto oldest = std::min_element(_entries.begin(), _entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    _entries.erase(oldest);
  }
  Entry& e = _entries[account];
  e.failures++;
  e.last = now;
}

std::string addressBlock(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    std::memset(&v6.s6_addr[8], 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
  }
  return address;
}

std::string retryText(std::int64_t seconds) {
  if (seconds <= 60) return "Please try again in a minute.";
  std::int64_t minutes = (seconds + 59) / 60;
  return "Please try again in " + std::to_string(minutes) + " minutes.";
}

}  // namespace vedovozi::backend
