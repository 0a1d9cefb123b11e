// The Win32 layer against the real Windows interfaces (run under Wine in CI, in a temporary prefix
// of its own, so the registry values it writes belong to nobody).
#include "app/platform/win32/winapi.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <string>

namespace vedovozi::winapi {
namespace {

// Wine's ntdll says so; some checks know what Wine does not do.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

std::optional<Bytes> protect(const Bytes& plain) {
  return protectForUser(plain.data(), plain.size());
}
std::optional<Bytes> unprotect(const Bytes& blob) {
  return unprotectForUser(blob.data(), blob.size());
}

TEST(DataProtection, BlobsRoundTripAndHideTheText) {
  std::string withNul("a\0b", 3);
  const struct {
    const char* what;
    Bytes plain;
  } cases[] = {
      {"a token", bytesOf("eyJhbGciOiJIUzI1NiJ9.payload.signature")},
      {"binary with NUL bytes", bytesOf(withNul)},
      {"UTF-8 text", bytesOf("p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC")},
      {"64 KiB", Bytes(64 * 1024, 0x5a)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto blob = protect(c.plain);
    ASSERT_TRUE(blob.has_value());
    EXPECT_GT(blob->size(), c.plain.size());
    if (c.plain.size() >= 8) {
      EXPECT_EQ(std::search(blob->begin(), blob->end(), c.plain.begin(), c.plain.end()), blob->end())
          << "the text stands in the blob";
    }
    const auto back = unprotect(*blob);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.plain);
  }
  // Two protections of the same text differ (a fresh salt each time), yet both unprotect.
  const Bytes text = bytesOf("same text");
  EXPECT_NE(protect(text), protect(text));
}

TEST(DataProtection, ChangedOrForeignBytesDoNotUnprotect) {
  const Bytes blob = protect(bytesOf("secret password")).value();
  ASSERT_GT(blob.size(), 40u);
  auto flipped = [&](std::size_t fromEnd, unsigned char bits) {
    Bytes b = blob;
    b[b.size() - fromEnd] ^= bits;
    return b;
  };
  // The blob ends with the encrypted text and its signature. (Wine does not authenticate every
  // header field, such as the master key's id, so the header is left alone here.)
  const struct {
    const char* what;
    Bytes data;
  } cases[] = {
      {"a byte of the encrypted text flipped", flipped(40, 0x01)},
      {"a byte of the signature flipped", flipped(10, 0x10)},
      {"the last byte flipped", flipped(1, 0x80)},
      {"cut short", Bytes(blob.begin(), blob.end() - 4)},
      {"plain text that was never protected", bytesOf("secret password")},
      {"nothing", Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(unprotect(c.data).has_value());
  }
}

TEST(DataProtection, WipeClearsThePlainText) {
  Bytes plain = bytesOf("secret");
  wipe(plain);
  EXPECT_TRUE(plain.empty());
}

// What `reg query` prints for the value, read through the command processor as the client runs reg.
std::string regQueryOutput(const char* command) {
  std::string out;
  FILE* pipe = _popen(command, "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  _pclose(pipe);
  return out;
}

TEST(Registry, MachineGuidIsReadAndAgreesWithReg) {
  const auto guid = machineGuid();
  ASSERT_TRUE(guid.has_value());
  ASSERT_EQ(guid->size(), 36u);
  for (std::size_t i = 0; i < guid->size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ((*guid)[i], L'-');
    else
      EXPECT_TRUE(std::iswxdigit((*guid)[i])) << "position " << i;
  }
  const std::string reg =
      regQueryOutput("reg query \"HKLM\\SOFTWARE\\Microsoft\\Cryptography\" /v MachineGuid");
  EXPECT_NE(reg.find(utf8(*guid)), std::string::npos) << reg;
}

// The theme value in this prefix's HKCU: absent, then set by the test.
class ThemeValue : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme"); }
  static void set(DWORD value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_DWORD, &value, sizeof value),
              ERROR_SUCCESS);
  }
};

TEST_F(ThemeValue, FollowsAppsUseLightTheme) {
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme");
  EXPECT_EQ(appTheme(), AppTheme::unknown) << "absent (older Windows): no title bar change";
  set(0);
  EXPECT_EQ(appTheme(), AppTheme::dark);
  set(1);
  EXPECT_EQ(appTheme(), AppTheme::light);
  // A value of another type is not the setting.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"AppsUseLightTheme", REG_SZ, L"0", 4), ERROR_SUCCESS);
  EXPECT_EQ(appTheme(), AppTheme::unknown);
}

TEST(WinInet, SettingsChangedAndRefreshSucceed) {
  const InternetRefresh r = refreshInternetSettings();
  EXPECT_TRUE(r.settingsChanged) << "option 39";
  // Wine's InternetSetOptionW refuses option 37 without a handle (ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  // Windows takes it.
  if (underWine())
    EXPECT_FALSE(r.refreshed) << "Wine now takes option 37: expect it to succeed everywhere";
  else
    EXPECT_TRUE(r.refreshed) << "option 37";
}

TEST(VersionResource, TheProgramReportsTheConfiguredVersionAndBuild) {
  const auto version = runningProgramVersion();
  ASSERT_TRUE(version.has_value());
  const std::string text = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                           std::to_string(version->patch);
  EXPECT_EQ(text, VEDOVOZI_EXPECT_VERSION);
  EXPECT_EQ(version->build, static_cast<unsigned>(VEDOVOZI_EXPECT_BUILD));
  EXPECT_NE(runningProgramPath().find(L"winapi_test.exe"), std::wstring::npos);
}

TEST(VersionResource, FilesWithoutOneGiveNothing) {
  const std::filesystem::path plain = std::filesystem::temp_directory_path() / "vedovozi-no-version.txt";
  std::ofstream(plain) << "no resources here";
  EXPECT_FALSE(fileVersion(plain.wstring()).has_value());
  std::filesystem::remove(plain);
  EXPECT_FALSE(fileVersion(L"C:\\does\\not\\exist.exe").has_value());
}

TEST(WindowMessages, Classification) {
  const wchar_t* immersive = L"ImmersiveColorSet";
  const wchar_t* policy = L"Policy";
  const struct {
    const char* what;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    WindowMessage expected;
  } cases[] = {
      {"log-off asked", WM_QUERYENDSESSION, 0, 0, WindowMessage::queryEndSession},
      {"log-off goes ahead", WM_ENDSESSION, TRUE, 0, WindowMessage::endSession},
      {"log-off called off", WM_ENDSESSION, FALSE, 0, WindowMessage::endSessionCancelled},
      {"app theme switched", WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(immersive),
       WindowMessage::themeChanged},
      {"another setting", WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(policy), WindowMessage::other},
      {"a setting without a name", WM_SETTINGCHANGE, 0, 0, WindowMessage::other},
      {"DWM colours", WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0, WindowMessage::themeChanged},
      {"fonts", WM_FONTCHANGE, 0, 0, WindowMessage::fontChanged},
      {"anything else", WM_PAINT, 0, 0, WindowMessage::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify(c.message, c.wParam, c.lParam), c.expected);
  }
}

TEST(Processes, AliveOnlyWhileRunning) {
  EXPECT_TRUE(processAlive(GetCurrentProcessId()));
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_FALSE(processAlive(std::int64_t{1} << 40));

  // A child that has ended.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  wchar_t command[] = L"cmd.exe /c exit 0";
  ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi));
  WaitForSingleObject(pi.hProcess, 10000);
  const DWORD pid = pi.dwProcessId;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_FALSE(processAlive(pid));
}

TEST(Folders, DocumentsAndComputerName) {
  const auto documents = documentsFolder();
  ASSERT_TRUE(documents.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*documents)) << utf8(*documents);
  const auto name = computerName();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
}

TEST(Text, Utf8FromTheWideCommandLine) {
  const struct {
    const char* what;
    std::wstring wide;
    std::string utf8;
  } cases[] = {
      {"ASCII", L"--server=dev", "--server=dev"},
      {"accents and the euro sign", L"\u017Elu\u0165 \u20AC", "\xC5\xBElu\xC5\xA5 \xE2\x82\xAC"},
      {"a character outside the BMP", L"\U0001F600", "\xF0\x9F\x98\x80"},
      {"a lone surrogate cannot be converted", std::wstring(L"a") + wchar_t(0xD800) + L"b", ""},
      {"empty", L"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8(c.wide), c.utf8);
  }
  // The program's own arguments, as the C runtime split them (the test runner passes ASCII ones).
  std::vector<std::string> expected;
  for (int i = 1; i < __argc; ++i) expected.emplace_back(__argv[i]);
  EXPECT_EQ(commandLineArguments(), expected);
}

TEST(Com, ApartmentPairs) {
  ASSERT_TRUE(initComApartment());
  EXPECT_TRUE(initComApartment()) << "again on the same thread: S_FALSE, still to be paired";
  uninitComApartment();
  uninitComApartment();
}

}  // namespace
}  // namespace vedovozi::winapi
