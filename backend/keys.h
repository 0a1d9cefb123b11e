// The server's static X25519 key pair, kept in the data folder.
#pragma once

#include <filesystem>

#include "wire/crypto.h"

namespace vedovozi::backend {

struct ServerKey {
  wire::Bytes privateKey;
  wire::Bytes publicKey;
  std::string publicKeyB64() const;
};

std::filesystem::path privateKeyPath(const std::filesystem::path& dataDir);
std::filesystem::path publicKeyPath(const std::filesystem::path& dataDir);

// Creates a new pair: the private key file is written with mode 0600 and never replaced silently.
ServerKey generateServerKey(const std::filesystem::path& dataDir, bool overwrite = false);
// Throws std::runtime_error when the key is missing or malformed.
ServerKey loadServerKey(const std::filesystem::path& dataDir);

}  // namespace vedovozi::backend
