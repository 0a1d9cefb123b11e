// The vedovozi-backend program: keygen, admin and serve, as the run script uses them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/sealed_client.h"
#include "tests/support/test_env.h"

namespace vedovozi::test {
namespace {

namespace fs = std::filesystem;

// Runs the built backend program as a separate process and judges it by exit code, printed text
// and the files it leaves. Commands go through the shell: run() waits for a command to end, while
// the serve test starts the server in the background, polls it over HTTP and then stops it by
// signal. Each test works in a data folder that is emptied before and after, and starts with
// keygen because the later commands share that folder.
std::string program() {
  return std::string(VEDOVOZI_TEST_BINDIR) + "/vedovozi-backend";
}

// The exit code, or -1 if the program did not exit normally, for instance when a signal ended it;
// out holds standard output and standard error together.
struct RunResult {
  int code;
  std::string out;
};

// Only the program path is quoted here. The arguments reach the shell as written, so callers must
// quote values with spaces, such as 'Demo User'.
RunResult run(const std::string& args) {
  std::string cmd = "'" + program() + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // Waits for the process to end and returns a wait status, which has to be unpacked before it can
  // be compared with an exit code.
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class CliTest : public ::testing::Test {
 protected:
  // The process id keeps test programs that run at the same time out of each other's folder.
  fs::path data = fs::temp_directory_path() / ("backend-cli-" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(data); }
  void TearDown() override { fs::remove_all(data); }
  // Ends with a space so that a subcommand or further options can be appended directly.
  std::string d() const { return "--data '" + data.string() + "' "; }
};

TEST_F(CliTest, KeygenWritesAPrivateKeyOnlyTheOwnerCanRead) {
  RunResult k = run("keygen " + d());
  ASSERT_EQ(k.code, 0) << k.out;
  std::string pub = k.out.substr(0, k.out.find('\n'));
  // 32 bytes make 11 groups of three, the last one padded, and 11 * 4 = 44 characters.
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(wire::base64Decode(pub)->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((data / "server_x25519.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(run("keygen " + d()).code, 0);  // never replaced silently
  // Also shows that the refused second keygen left the key as it was.
  EXPECT_EQ(run("public-key " + d()).out, k.out);
}

TEST_F(CliTest, AdminSeedsAndManagesTheCatalogue) {
  ASSERT_EQ(run("keygen " + d()).code, 0);
  RunResult seed = run("admin " + d() + "seed-demo");
  ASSERT_EQ(seed.code, 0) << seed.out;
  auto nodes = nlohmann::json::parse(seed.out)["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["port"], 18388);
  EXPECT_EQ(nodes[1]["port"], 18389);
  // Seeding again keeps the generated secrets, so running node configurations stay valid.
  EXPECT_EQ(nlohmann::json::parse(run("admin " + d() + "seed-demo").out), nlohmann::json::parse(seed.out));
  EXPECT_EQ(nlohmann::json::parse(run("admin " + d() + "demo-nodes-json").out),
            nlohmann::json::parse(seed.out));
  EXPECT_NE(run("admin " + d() + "list nodes").out.find(nodes[0]["password"].get<std::string>()),
            std::string::npos);

  ASSERT_EQ(run("admin " + d() + "create-user demo@vedovozi.local demo-password 'Demo User'").code, 0);
  EXPECT_NE(run("admin " + d() + "list accounts").out.find("demo@vedovozi.local"), std::string::npos);
  // A price is written period=amount, with an optional higher amount after the colon. Paying 15
  // instead of 18 saves 3 / 18 = 16.67 percent, reported as 16 because the fraction is dropped.
  ASSERT_EQ(run("admin " + d() +
                "add-plan --id lite --name Lite --devices 2 --price monthly=1.50 --price "
                "yearly=15:18")
                .code,
            0);
  auto plans = nlohmann::json::parse(run("admin " + d() + "list plans").out);
  // The new plan and three that were there already.
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans[0]["id"], "lite");
  EXPECT_EQ(plans[0]["discount_percent"]["yearly"], 16);
  ASSERT_EQ(run("admin " + d() + "add-server --id nl --name Amsterdam --type subscription").code, 0);
  ASSERT_EQ(run("admin " + d() +
                "add-node --server nl --name 'NL Trojan' --protocol trojan --address nl.example "
                "--port 443 --password pw --security tls")
                .code,
            0);
  // A node must name an existing server; everything else in this command is acceptable.
  EXPECT_NE(run("admin " + d() +
                "add-node --server missing --name x --protocol trojan --address a --port 1 "
                "--password p")
                .code,
            0);
  ASSERT_EQ(run("admin " + d() + "activate demo@vedovozi.local lite monthly").code, 0);
  EXPECT_NE(run("admin " + d() + "list accounts").out.find("lite monthly"), std::string::npos);
  ASSERT_EQ(run("admin " + d() + "remove-server nl").code, 0);
  // Removing a server takes its nodes with it.
  EXPECT_EQ(run("admin " + d() + "list nodes").out.find("NL Trojan"), std::string::npos);
  EXPECT_EQ(run("admin " + d() + "bogus").code, 2);
}

// Limits are set per run with --limit NAME=VALUE; a wrong name or value stops serve before it
// listens, naming what is wrong.
TEST_F(CliTest, ServeRefusesUnknownOrBadLimits) {
  // With a key in place, a missing one cannot be the reason serve stops.
  ASSERT_EQ(run("keygen " + d()).code, 0);
  struct Case {
    const char* flag;
    const char* says;
  };
  for (Case c : {Case{"no-such-limit=3", "unknown limit \"no-such-limit\""},
                 Case{"workers=0", "takes a whole number above 0"}, Case{"workers=many", "whole number"},
                 Case{"workers", "whole number"}}) {
    RunResult r = run("serve " + d() + "--listen 127.0.0.1:1 --limit " + c.flag);
    EXPECT_EQ(r.code, 2) << c.flag;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("listening"), std::string::npos);
  }
  RunResult help = run("--help");
  EXPECT_NE(help.out.find("sign-ins-per-address (default 30)"), std::string::npos) << help.out;
}

TEST_F(CliTest, ServeAnswersTheSealedProtocol) {
  RunResult k = run("keygen " + d());
  ASSERT_EQ(k.code, 0);
  std::string pub = k.out.substr(0, 44);
  // Port 0 is not allowed by the run script, so pick one that is free now.
  int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  // The folder for the log exists because keygen made it. With the output sent there, the pipe
  // carries only the process id printed by echo.
  std::string cmd = "'" + program() + "' serve " + d() + "--listen 127.0.0.1:" + std::to_string(port) +
                    " > '" + (data / "serve.log").string() + "' 2>&1 & echo $!";
  FILE* p = popen(cmd.c_str(), "r");
  int pid = 0;
  ASSERT_EQ(fscanf(p, "%d", &pid), 1);
  pclose(p);
  SealedClient client("http://127.0.0.1:" + std::to_string(port), pub);
  bool up = false;
  // Allows about five seconds, 100 tries 50 ms apart, for the server to start listening.
  for (int i = 0; i < 100 && !up; ++i) {
    up = client.call("/handshake").ok();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Not an ASSERT, which would return here and leave the server running.
  EXPECT_TRUE(up);
  ::kill(pid, SIGTERM);
  // Signal 0 delivers nothing and only asks whether the process exists. The server was started by
  // the shell and is not a child of this test, so it cannot be waited for directly.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace vedovozi::test
