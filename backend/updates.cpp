#include "backend/updates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "backend/util.h"

namespace vedovozi::backend {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxVersion = 64;
constexpr std::size_t kMaxNotes = 8000;
constexpr std::size_t kMaxQueryValue = 100;
constexpr std::size_t kFileChunk = 64 * 1024;

void writeFileAtomically(const fs::path& path, const std::string& bytes, mode_t mode) {
  // Created under a temporary name with its final mode, then renamed: never half-written, and a
  // key is never readable by others, not even briefly.
  fs::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp.string());
  ::fchmod(fd, mode);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return ss.str();
}

fs::path manifestPath(const fs::path& dataDir) {
  return updatesDir(dataDir) / "release.json";
}

// The client's rule: the first three dotted parts, each a whole integer or else 0.
int compareVersions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& text) {
    std::vector<long long> out;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = text.find('.', start);
      std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      long long n = 0;
      try {
        std::size_t used = 0;
        n = part.empty() || std::isspace(static_cast<unsigned char>(part[0])) ? 0 : std::stoll(part, &used);
        if (used != part.size()) n = 0;
      } catch (const std::exception&) {
        n = 0;
      }
      out.push_back(n);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    while (out.size() < 3) out.push_back(0);
    return out;
  };
  auto x = parts(a), y = parts(b);
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

bool validVersion(const std::string& v) {
  static const std::regex pattern("[0-9]+(\\.[0-9A-Za-z-]+){0,3}");
  return !v.empty() && v.size() <= kMaxVersion && std::regex_match(v, pattern);
}

Json plainError(const std::string& code, const std::string& message) {
  return Json{{"ok", false}, {"error", code}, {"message", message}};
}

}  // namespace

fs::path updateKeyPath(const fs::path& dataDir) {
  return dataDir / "update_ed25519.key";
}

fs::path updatesDir(const fs::path& dataDir) {
  return dataDir / "updates";
}

std::string generateUpdateKey(const fs::path& dataDir, bool overwrite) {
  fs::create_directories(dataDir);
  if (!overwrite && fs::exists(updateKeyPath(dataDir)))
    throw std::runtime_error("an update signing key already exists in " + dataDir.string() +
                             " (update-public-key prints it; --force replaces it)");
  wire::Ed25519KeyPair pair = wire::ed25519Generate();
  writeFileAtomically(updateKeyPath(dataDir), wire::base64Encode(pair.privateKey) + "\n", 0600);
  return wire::base64Encode(pair.publicKey);
}

wire::Ed25519KeyPair loadUpdateKey(const fs::path& dataDir) {
  const fs::path path = updateKeyPath(dataDir);
  if (!fs::exists(path))
    throw std::runtime_error("no update signing key in " + dataDir.string() + " (run admin update-keygen)");
  auto seed = wire::base64Decode(trim(readFile(path)));
  if (!seed || seed->size() != 32) throw std::runtime_error("malformed update signing key " + path.string());
  return wire::ed25519FromPrivate(*seed);
}

std::optional<Release> currentRelease(const fs::path& dataDir) {
  const fs::path path = manifestPath(dataDir);
  if (!fs::exists(path)) return std::nullopt;
  Json j = Json::parse(readFile(path));
  Release r;
  r.version = j.at("version").get<std::string>();
  r.versionCode = j.at("version_code").get<std::int64_t>();
  r.notes = j.value("notes", "");
  r.mandatory = j.value("mandatory", false);
  r.file = j.at("file").get<std::string>();
  r.sizeBytes = j.at("size_bytes").get<std::int64_t>();
  r.sha256 = j.value("sha256", "");
  return r;
}

Release publishUpdate(const fs::path& dataDir, const std::string& version, const fs::path& archive,
                      bool mandatory, const std::string& notes) {
  if (!validVersion(version))
    throw std::invalid_argument("--version takes dotted numbers such as 1.4.2 (at most " +
                                std::to_string(kMaxVersion) + " characters)");
  if (notes.size() > kMaxNotes) throw std::invalid_argument("--notes is longer than 8000 bytes");
  const wire::Ed25519KeyPair key = loadUpdateKey(dataDir);
  if (!fs::is_regular_file(archive)) throw std::invalid_argument("no archive file " + archive.string());
  // Exactly the bytes that are signed are the bytes that are stored.
  const std::string bytes = readFile(archive);
  if (bytes.size() < 4 || bytes.compare(0, 2, "PK") != 0)
    throw std::invalid_argument(archive.string() + " is not a ZIP archive");

  const std::optional<Release> previous = currentRelease(dataDir);
  Release r;
  r.version = version;
  r.versionCode = previous ? previous->versionCode + 1 : 1;
  r.notes = notes;
  r.mandatory = mandatory;
  r.file = "vedovozi-" + fileSafe(version) + "-" + std::to_string(r.versionCode) + ".zip";
  r.sizeBytes = static_cast<std::int64_t>(bytes.size());
  r.sha256 = wire::hexLower(wire::sha256(wire::toBytes(bytes)));

  const fs::path dir = updatesDir(dataDir);
  // Archives are public once offered, yet only this server reads them from here: they are private
  // like the rest of the data folder, and served by the server itself.
  makePrivateDir(dir);
  const wire::Bytes signature = wire::ed25519Sign(key.privateKey, wire::toBytes(bytes));
  writeFileAtomically(dir / r.file, bytes, 0600);
  writeFileAtomically(dir / (r.file + ".sig"), wire::toString(signature), 0600);
  Json manifest{{"version", r.version}, {"version_code", r.versionCode},
                {"notes", r.notes},     {"mandatory", r.mandatory},
                {"file", r.file},       {"size_bytes", r.sizeBytes},
                {"sha256", r.sha256}};
  writeFileAtomically(manifestPath(dataDir), manifest.dump(2) + "\n", 0600);
  return r;
}

std::string updateCheckBody(const std::optional<Release>& release, const std::string& platform,
                            const std::string& version, const std::string& baseUrl) {
  // Releases are Windows builds; the Linux client names the same platform (its log texts do too).
  const bool offered = release && platform == "windows" && compareVersions(release->version, version) > 0;
  Json body{{"update_available", offered}, {"mandatory", offered && release->mandatory}};
  if (release) {
    body["latest"] = Json{{"version", release->version},
                          {"version_code", release->versionCode},
                          {"notes", release->notes},
                          {"url", baseUrl + "/updates/files/" + release->file},
                          {"size_bytes", release->sizeBytes}};
  } else {
    body["latest"] = nullptr;
  }
  return body.dump();
}

void registerUpdateRoutes(httplib::Server& http, fs::path dataDir, std::function<std::string()> baseUrl) {
  http.Get("/api/v1/updates/check", [dataDir, baseUrl](const httplib::Request& req, httplib::Response& res) {
    const std::string platform = req.get_param_value("platform");
    const std::string version = req.get_param_value("version");
    const std::string build = req.get_param_value("build");
    if (platform.size() > kMaxQueryValue || version.size() > kMaxQueryValue ||
        build.size() > kMaxQueryValue) {
      res.status = 400;
      res.set_content(plainError("invalid_request", "A query value is longer than 100 characters.").dump(),
                      "application/json");
      return;
    }
    std::optional<Release> release;
    try {
      release = currentRelease(dataDir);
    } catch (const std::exception& e) {
      res.status = 500;
      res.set_content(plainError("internal_error", "The release record cannot be read.").dump(),
                      "application/json");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(updateCheckBody(release, platform, version, baseUrl()), "application/json");
  });

  // Archives and signatures. The name is one path element of safe characters, and only files
  // published into the updates folder (no links) are served.
  http.Get(R"(/updates/files/([A-Za-z0-9_][A-Za-z0-9._-]{0,150}))", [dataDir](const httplib::Request& req,
                                                                              httplib::Response& res) {
    const std::string name = req.matches[1];
    const bool archive = name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
    const bool signature = name.size() > 8 && name.compare(name.size() - 8, 8, ".zip.sig") == 0;
    const fs::path path = updatesDir(dataDir) / name;
    std::error_code ec;
    if ((!archive && !signature) || !fs::is_regular_file(fs::symlink_status(path, ec))) {
      res.status = 404;
      res.set_content(plainError("not_found", "There is no such update file.").dump(), "application/json");
      return;
    }
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    const auto size = static_cast<std::size_t>(fs::file_size(path, ec));
    if (!*in || ec) {
      res.status = 404;
      res.set_content(plainError("not_found", "There is no such update file.").dump(), "application/json");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(size, archive ? "application/zip" : "application/octet-stream",
                             [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::string buffer(std::min(length, kFileChunk), '\0');
                               in->clear();
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                               const std::streamsize got = in->gcount();
                               if (got <= 0) return false;
                               return sink.write(buffer.data(), static_cast<std::size_t>(got));
                             });
  });
}

bool isUpdateAdminCommand(const std::string& command) {
  return command == "update-keygen" || command == "update-public-key" || command == "publish-update";
}

std::string updateAdminUsage() {
  return R"(  update-keygen [--force]             create the update signing key; prints the public key to build with
  update-public-key                   print the public key of the update signing key
  publish-update --version V --file ARCHIVE [--mandatory] [--notes TEXT]
                                      sign a client archive and offer it to older clients
)";
}

int runUpdateAdmin(const fs::path& dataDir, const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  const std::string& cmd = args.at(0);
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--help" || args[i] == "-h") {
      out << updateAdminUsage();
      return 0;
    }
  try {
    std::optional<std::string> version, file, notes;
    bool mandatory = false, force = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      if (cmd == "publish-update" && a == "--version")
        version = value();
      else if (cmd == "publish-update" && a == "--file")
        file = value();
      else if (cmd == "publish-update" && a == "--notes")
        notes = value();
      else if (cmd == "publish-update" && a == "--mandatory")
        mandatory = true;
      else if (cmd == "update-keygen" && a == "--force")
        force = true;
      else
        throw std::invalid_argument("unexpected argument " + a);
    }
    if (cmd == "update-keygen") {
      out << generateUpdateKey(dataDir, force) << "\n";
    } else if (cmd == "update-public-key") {
      out << wire::base64Encode(loadUpdateKey(dataDir).publicKey) << "\n";
    } else {
      if (!version) throw std::invalid_argument("missing --version");
      if (!file) throw std::invalid_argument("missing --file");
      const Release r = publishUpdate(dataDir, *version, *file, mandatory, notes.value_or(""));
      out << Json{{"version", r.version},      {"version_code", r.versionCode},
                  {"mandatory", r.mandatory},  {"path", "/updates/files/" + r.file},
                  {"size_bytes", r.sizeBytes}, {"sha256", r.sha256}}
                 .dump(2)
          << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    err << "admin " << cmd << ": " << e.what() << "\n";
  }
  return 1;
}

}  // namespace vedovozi::backend
