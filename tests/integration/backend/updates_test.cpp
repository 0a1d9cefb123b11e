// Update hosting in the reference backend: the signing key and the publish command, the update
// check in the clear, and the archives with their signatures (nothing else of the data folder).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/updates.h"
#include "tests/support/backend_fixture.h"
#include "wire/crypto.h"

namespace vedovozi::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The tests reach update hosting from two sides. One runs the backend's command line through a
// shell and judges exit code, printed text and the files left behind; the others publish by direct
// calls and then ask the running server over HTTP. Both sides meet in the fixture's data folder,
// where a release becomes visible to the server without a restart. A signing key has to exist
// there before anything can be published.
struct RunResult {
  int code;
  std::string out;
};

// The arguments go into a shell line as they are, so callers quote their paths themselves. popen
// reads standard output alone; 2>&1 brings the error messages into the same text.
RunResult run(const std::string& args) {
  const std::string cmd = "'" + std::string(VEDOVOZI_TEST_BINDIR) + "/vedovozi-backend' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose returns a wait status, not an exit code. A shell that did not exit normally is reported
  // as -1, which matches none of the codes expected below.
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A file that cannot be opened reads as an empty string, so callers notice it by the content or
// size they compare.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next command reads them.
  std::ofstream(path, std::ios::binary) << bytes;
}

// An empty ZIP archive: the end-of-central-directory record alone.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

TEST(UpdateHostingCli, KeygenAndPublish) {
  BackendFixture backend;
  const std::string data = "--data '" + backend.dataDir() + "' ";

  // The archive does not exist either, yet the message is about the key, so the key is looked for
  // first.
  RunResult r = run("admin " + data + "publish-update --version 1.3.0 --file /nonexistent.zip");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("no update signing key"), std::string::npos) << r.out;

  r = run("admin " + data + "update-keygen");
  ASSERT_EQ(r.code, 0) << r.out;
  // The first line of the output is the public key; anything printed after it is ignored here.
  const std::string pub = r.out.substr(0, r.out.find('\n'));
  // value_or turns undecodable text into zero bytes, so the check fails cleanly instead of reading
  // an empty optional. Passing it also makes the plain dereference further down valid.
  ASSERT_EQ(wire::base64Decode(pub).value_or(wire::Bytes{}).size(), 32u) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(backend.dataDir()) / "update_ed25519.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Never replaced by accident; the public key can be printed again.
  r = run("admin " + data + "update-keygen");
  EXPECT_EQ(r.code, 1);
  r = run("admin " + data + "update-public-key");
  // Compares the whole output with the key of the first run, so the refused second keygen must
  // have left it in place.
  EXPECT_EQ(r.out, pub + "\n");

  const fs::path archive = fs::path(backend.dataDir()) / "client.zip";
  writeFile(archive, kEmptyZip);
  const fs::path notZip = fs::path(backend.dataDir()) / "client.exe";
  writeFile(notZip, "MZ not an archive");
  // Each row has a single fault and is otherwise acceptable, so the message can be tied to it.
  // 'x;rm' is quoted to reach the program whole instead of ending the shell command.
  const std::pair<std::string, std::string> refused[] = {
      {"--file '" + archive.string() + "'", "missing --version"},
      {"--version 1.3.0", "missing --file"},
      {"--version 'x;rm' --file '" + archive.string() + "'", "--version takes dotted numbers"},
      {"--version 1.3.0 --file '" + notZip.string() + "'", "is not a ZIP archive"},
      {"--version 1.3.0 --file '" + archive.string() + "' --bogus", "unexpected argument --bogus"},
  };
  for (const auto& [args, message] : refused) {
    r = run("admin " + data + "publish-update " + args);
    EXPECT_EQ(r.code, 1) << args;
    EXPECT_NE(r.out.find(message), std::string::npos) << args << ": " << r.out;
  }

  r = run("admin " + data + "publish-update --version 1.3.0 --file '" + archive.string() +
          "' --mandatory --notes 'Faster start'");
  ASSERT_EQ(r.code, 0) << r.out;
  // The parser rejects trailing text, and standard error is mixed in, so the command may print the
  // JSON object and nothing else.
  const Json printed = Json::parse(r.out);
  EXPECT_EQ(printed["version"], "1.3.0");
  EXPECT_EQ(printed["mandatory"], true);
  // 4 signature bytes and 18 zero bytes of kEmptyZip.
  EXPECT_EQ(printed["size_bytes"], 22);
  // The stored signature verifies the stored bytes with the printed public key.
  const fs::path stored =
      fs::path(backend.dataDir()) / "updates" / fs::path(printed["path"].get<std::string>()).filename();
  const std::string bytes = readFile(stored);
  const std::string sig = readFile(stored.string() + ".sig");
  EXPECT_EQ(bytes, kEmptyZip);
  // The signature file holds the 64 raw bytes of an Ed25519 signature, not Base64 text.
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(wire::ed25519Verify(*wire::base64Decode(pub), wire::toBytes(bytes), wire::toBytes(sig)));
}

class UpdateHostingHttp : public ::testing::Test {
 protected:
  // publish needs the signing key. No release is made here, because the first check below expects
  // a server that has none.
  void SetUp() override { backend::generateUpdateKey(backend.dataDir()); }
  httplib::Client client() const { return httplib::Client(backend.baseUrl()); }
  // Returns a value, so ASSERT cannot be used in it. Without a response it records a failure and
  // gives back a null Json.
  Json check(const std::string& query) {
    auto res = client().Get("/api/v1/updates/check" + query);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return Json::parse(res->body);
  }
  // Publishes the same 22 bytes each time; releases differ by version and the mandatory flag.
  backend::Release publish(const std::string& version, bool mandatory) {
    const fs::path archive = fs::path(backend.dataDir()) / "client.zip";
    writeFile(archive, kEmptyZip);
    return backend::publishUpdate(backend.dataDir(), version, archive, mandatory, "Notes");
  }

  BackendFixture backend;
};

TEST_F(UpdateHostingHttp, TheCheckOffersOnlyANewerWindowsBuild) {
  EXPECT_EQ(check("?platform=windows&version=1.2.0&build=12"),
            Json::parse(R"({"update_available":false,"mandatory":false,"latest":null})"));

  const backend::Release r = publish("1.3.0", true);
  // Versions compare part by part as numbers: 1.2.99 is older than 1.3.0, and 1.10.0 is newer
  // although it sorts first as text. A high build number does not make up for an older version,
  // and a query without a platform gets no offer.
  struct Case {
    const char* query;
    bool available;
    bool mandatory;
  } cases[] = {
      {"?platform=windows&version=1.2.0&build=12", true, true},
      {"?platform=windows&version=1.2.99&build=99", true, true},
      {"?platform=windows&version=1.3.0&build=13", false, false},  // already on it
      {"?platform=windows&version=1.10.0&build=1", false, false},  // newer than the release
      {"?platform=macos&version=1.2.0&build=12", false, false},
      {"?version=1.2.0", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    const Json body = check(c.query);
    EXPECT_EQ(body["update_available"], c.available) << c.query;
    // The release is mandatory throughout, but the answer says so only where the update applies.
    // latest is filled in even when nothing is offered.
    EXPECT_EQ(body["mandatory"], c.mandatory) << c.query;
    EXPECT_EQ(body["latest"]["version"], "1.3.0");
    EXPECT_EQ(body["latest"]["url"], backend.baseUrl() + "/updates/files/" + r.file);
    EXPECT_EQ(body["latest"]["size_bytes"], 22);
    EXPECT_TRUE(body["latest"]["version_code"].is_number_integer());
  }

  // A later publication replaces the offer and counts the version code up.
  const backend::Release next = publish("1.4.0", false);
  const Json body = check("?platform=windows&version=1.2.0&build=12");
  EXPECT_EQ(body["latest"]["version"], "1.4.0");
  // The flag comes from the newest release alone: a client at 1.2.0 skips the mandatory 1.3.0 and
  // is not forced.
  EXPECT_EQ(body["mandatory"], false);
  EXPECT_EQ(body["latest"]["version_code"], r.versionCode + 1);
  // Both archives have the same bytes, so the file name cannot depend on the content alone.
  EXPECT_NE(next.file, r.file);

  // A version of 101 digits is refused as a bad request, not answered as "no update".
  auto res = client().Get("/api/v1/updates/check?platform=windows&version=" + std::string(101, '1'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(UpdateHostingHttp, ServesArchivesAndSignaturesOnly) {
  const backend::Release r = publish("1.3.0", false);
  auto archive = client().Get("/updates/files/" + r.file);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->status, 200);
  EXPECT_EQ(archive->body, kEmptyZip);
  EXPECT_EQ(archive->get_header_value("Content-Type"), "application/zip");
  auto sig = client().Get("/updates/files/" + r.file + ".sig");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->status, 200);
  EXPECT_EQ(sig->body.size(), 64u);

  // A link that would lead out of the updates folder, the release record, the keys, other names.
  fs::create_symlink(fs::path(backend.dataDir()) / "update_ed25519.key",
                     fs::path(backend.dataDir()) / "updates" / "key.zip");
  // key.zip lies in the right folder and has an accepted ending, so a check of the name alone
  // would let it through to the key. The encoded forms cover names that turn into a parent path
  // only after decoding.
  for (const std::string path :
       {"/updates/files/key.zip", "/updates/files/release.json", "/updates/files/..%2Fupdate_ed25519.key",
        "/updates/files/../update_ed25519.key", "/updates/files/%2E%2E/server_x25519.key",
        "/updates/files/.hidden.zip", "/updates/files/missing.zip", "/updates/files/"}) {
    auto res = client().Get(path);
    ASSERT_TRUE(res) << path;
    // Forbidden and missing names get the same status, so the answer does not reveal which of them
    // exist.
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body.find(readFile(fs::path(backend.dataDir()) / "update_ed25519.key")), std::string::npos)
        << path;
  }
}

}  // namespace
}  // namespace vedovozi::test
