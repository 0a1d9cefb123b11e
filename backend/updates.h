// Update hosting: the publisher's Ed25519 signing key, releases published from the command line,
// the update check (GET /api/v1/updates/check, in the clear) and the archives with their detached
// signatures (GET /updates/files/NAME and NAME.sig).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "wire/crypto.h"

namespace httplib {
class Server;
}

namespace vedovozi::backend {

// The private key file: the 32-byte seed in Base64, readable by its owner only.
std::filesystem::path updateKeyPath(const std::filesystem::path& dataDir);
// Creates the signing key; refuses to replace one unless `overwrite`. Gives the public key (Base64).
std::string generateUpdateKey(const std::filesystem::path& dataDir, bool overwrite = false);
// Throws std::runtime_error when there is no key or it is malformed.
wire::Ed25519KeyPair loadUpdateKey(const std::filesystem::path& dataDir);

struct Release {
  std::string version;
  std::int64_t versionCode = 0;  // 1 for the first publication, then counting up
  std::string notes;
  bool mandatory = false;
  std::string file;  // name of the archive in the updates folder
  std::int64_t sizeBytes = 0;
  std::string sha256;
};

std::filesystem::path updatesDir(const std::filesystem::path& dataDir);
// Signs the archive, stores it with its signature and offers it as the current release.
Release publishUpdate(const std::filesystem::path& dataDir, const std::string& version,
                      const std::filesystem::path& archive, bool mandatory, const std::string& notes);
std::optional<Release> currentRelease(const std::filesystem::path& dataDir);

// The answer to the check for a client of `platform` running `version`.
std::string updateCheckBody(const std::optional<Release>& release, const std::string& platform,
                            const std::string& version, const std::string& baseUrl);

// Registers the check and the file routes; call before any catch-all route of "/api/v1/".
void registerUpdateRoutes(httplib::Server& http, std::filesystem::path dataDir,
                          std::function<std::string()> baseUrl);

// `admin update-keygen`, `admin update-public-key` and `admin publish-update`.
bool isUpdateAdminCommand(const std::string& command);
int runUpdateAdmin(const std::filesystem::path& dataDir, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err);
std::string updateAdminUsage();

}  // namespace vedovozi::backend
