#include "backend/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "backend/util.h"

namespace vedovozi::backend {

namespace fs = std::filesystem;

std::string ServerKey::publicKeyB64() const {
  return wire::base64Encode(publicKey);
}

fs::path privateKeyPath(const fs::path& dataDir) {
  return dataDir / "server_x25519.key";
}
fs::path publicKeyPath(const fs::path& dataDir) {
  return dataDir / "server_x25519.pub";
}

namespace {

void writeSecretFile(const fs::path& path, const std::string& text) {
  // Created with 0600 from the start, so the key is never readable by others, not even briefly.
  fs::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp.string());
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  fs::rename(tmp, path);
}

std::string readTrimmed(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string() + " (run keygen first)");
  std::stringstream ss;
  ss << in.rdbuf();
  return trim(ss.str());
}

}  // namespace

ServerKey generateServerKey(const fs::path& dataDir, bool overwrite) {
  makePrivateDir(dataDir);
  if (!overwrite && fs::exists(privateKeyPath(dataDir)))
    throw std::runtime_error("a server key already exists in " + dataDir.string());
  wire::X25519KeyPair kp = wire::x25519Generate();
  writeSecretFile(privateKeyPath(dataDir), wire::base64Encode(kp.privateKey) + "\n");
  std::ofstream(publicKeyPath(dataDir)) << wire::base64Encode(kp.publicKey) << "\n";
  return {kp.privateKey, kp.publicKey};
}

ServerKey loadServerKey(const fs::path& dataDir) {
  auto priv = wire::base64Decode(readTrimmed(privateKeyPath(dataDir)));
  if (!priv || priv->size() != 32)
    throw std::runtime_error("malformed server key " + privateKeyPath(dataDir).string());
  wire::X25519KeyPair kp = wire::x25519FromPrivate(*priv);
  return {kp.privateKey, kp.publicKey};
}

}  // namespace vedovozi::backend
