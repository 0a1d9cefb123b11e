// vedovozi-update-sign: the detached Ed25519 signature of an update archive.
//
//   vedovozi-update-sign sign --data DIR --file ARCHIVE [--out SIG]
//   vedovozi-update-sign verify --public-key BASE64 --file ARCHIVE [--sig SIG]
//
// "sign" reads the publisher's key from DIR/update_ed25519.key (the file `admin update-keygen`
// made) and writes the 64 raw signature bytes to ARCHIVE.sig, the name the client fetches beside
// the archive. The key stays where it is: nothing of it is printed or written elsewhere.
// "verify" checks a signature with the public key a client is built with, as the client does.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/updates.h"
#include "wire/crypto.h"

namespace {

using vedovozi::wire::Bytes;

constexpr std::size_t kSignatureSize = 64;

int usage() {
  std::cerr << "usage: vedovozi-update-sign sign --data DIR --file ARCHIVE [--out SIG]\n"
               "       vedovozi-update-sign verify --public-key BASE64 --file ARCHIVE [--sig SIG]\n";
  return 2;
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  std::string data, file, out, sig, publicKey;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--data")
      data = v;
    else if (a == "--file")
      file = v;
    else if (a == "--out")
      out = v;
    else if (a == "--sig")
      sig = v;
    else if (a == "--public-key")
      publicKey = v;
    else
      return usage();
  }
  try {
    if (cmd == "sign" && !data.empty() && !file.empty()) {
      const auto key = vedovozi::backend::loadUpdateKey(data);
      writeBytes(out.empty() ? file + ".sig" : out,
                 vedovozi::wire::ed25519Sign(key.privateKey, readBytes(file)));
      return 0;
    }
    if (cmd == "verify" && !publicKey.empty() && !file.empty()) {
      const auto key = vedovozi::wire::base64Decode(publicKey);
      if (!key || key->size() != 32) {
        std::cerr << "vedovozi-update-sign: the public key is not 32 bytes of standard Base64\n";
        return 1;
      }
      const Bytes signature = readBytes(sig.empty() ? file + ".sig" : sig);
      if (signature.size() != kSignatureSize ||
          !vedovozi::wire::ed25519Verify(*key, readBytes(file), signature)) {
        std::cerr << "vedovozi-update-sign: " << file << ": the signature does not verify\n";
        return 1;
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "vedovozi-update-sign: " << e.what() << "\n";
    return 1;
  }
  return usage();
}
