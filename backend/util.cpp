#include "backend/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "wire/crypto.h"

namespace vedovozi::backend {

namespace {

using namespace std::chrono;

sys_days dayOf(std::int64_t unixSeconds) {
  return floor<days>(sys_seconds(seconds(unixSeconds)));
}

}  // namespace

std::string isoUtc(std::int64_t unixSeconds) {
  sys_seconds t{seconds(unixSeconds)};
  sys_days d = floor<days>(t);
  year_month_day ymd(d);
  hh_mm_ss<seconds> hms(t - d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string monthKey(std::int64_t unixSeconds) {
  return isoUtc(unixSeconds).substr(0, 7);
}

std::int64_t nextMonthStart(std::int64_t unixSeconds) {
  year_month_day ymd(dayOf(unixSeconds));
  year_month next = year_month(ymd.year(), ymd.month()) + months(1);
  return duration_cast<seconds>(sys_days(next / day(1)).time_since_epoch()).count();
}

std::int64_t addMonths(std::int64_t unixSeconds, int count) {
  sys_days d = dayOf(unixSeconds);
  std::int64_t timeOfDay = unixSeconds - duration_cast<seconds>(d.time_since_epoch()).count();
  year_month_day ymd(d);
  year_month target = year_month(ymd.year(), ymd.month()) + months(count);
  day last = year_month_day_last(target.year(), month_day_last(target.month())).day();
  day dd = ymd.day() > last ? last : ymd.day();
  return duration_cast<seconds>(sys_days(target / dd).time_since_epoch()).count() + timeOfDay;
}

std::string randomHex(std::size_t bytes) {
  return wire::hexLower(wire::randomBytes(bytes));
}

std::string randomToken() {
  return wire::base64UrlEncodeNoPad(wire::randomBytes(32));
}

std::string randomUuid() {
  wire::Bytes b = wire::randomBytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = wire::hexLower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

std::string sha256Hex(std::string_view text) {
  return wire::hexLower(wire::sha256(wire::toBytes(text)));
}

std::string trim(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

std::string toLowerAscii(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string fileSafe(std::string_view text) {
  std::string s;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == '@';
    s += ok ? c : '_';
  }
  if (s.size() > 80) s.resize(80);
  return s;
}

std::string htmlEscape(std::string_view text) {
  std::string s;
  for (char c : text) {
    switch (c) {
      case '&':
        s += "&amp;";
        break;
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '"':
        s += "&quot;";
        break;
      case '\'':
        s += "&#39;";
        break;
      default:
        s += c;
    }
  }
  return s;
}

std::string formatCents(std::int64_t cents) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "",
                static_cast<long long>((cents < 0 ? -cents : cents) / 100),
                static_cast<long long>((cents < 0 ? -cents : cents) % 100));
  return buf;
}

bool jsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

namespace {

[[noreturn]] void fileError(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error("cannot " + what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void makePrivateDir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  if (::chmod(dir.c_str(), 0700) != 0) fileError("protect", dir);
}

void makePrivateFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fileError("create", path);
  int rc = ::fchmod(fd, 0600);
  ::close(fd);
  if (rc != 0) fileError("protect", path);
}

void writePrivateFile(const std::filesystem::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fileError("create", path);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fileError("write", path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 4;
    if (extra == 4) return false;  // a continuation byte, or no UTF-8 lead byte at all
    std::uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k <= extra; ++k) {
      if (i + k >= text.size()) return false;
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace vedovozi::backend
