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
#include <utility>
#include <vector>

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

// ---- A real top-level window ----
// Wine makes windows only with a display: scripts/windows-wine-tests.sh runs these under Xvfb and
// sets VEDOVOZI_WINDOW_TESTS=1, which turns a window that cannot be made into a failure.
class TopLevelWindow : public ::testing::Test {
 protected:
  struct Seen {
    UINT message;
    WindowMessage kind;
  };
  static std::vector<Seen>& seen() {
    static std::vector<Seen> s;
    return s;
  }
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_QUERYENDSESSION || message == WM_ENDSESSION || message == WM_SETTINGCHANGE ||
        message == WM_FONTCHANGE)
      seen().push_back({message, classify(message, wParam, static_cast<std::intptr_t>(lParam))});
    if (message == WM_QUERYENDSESSION) return TRUE;  // the session may end
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  void SetUp() override {
    seen().clear();
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof(cls);
    cls.lpfnWndProc = procedure;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"VedovoziTestTopLevel";
    RegisterClassExW(&cls);  // a second test finds it registered
    hwnd = CreateWindowExW(0, cls.lpszClassName, L"VedovOZI", WS_OVERLAPPEDWINDOW, 10, 10, 640, 480, nullptr,
                           nullptr, cls.hInstance, nullptr);
    if (!hwnd) {
      if (std::getenv("VEDOVOZI_WINDOW_TESTS")) FAIL() << "no window: error " << GetLastError();
      GTEST_SKIP() << "no display for a window";
    }
  }
  void TearDown() override {
    if (hwnd) DestroyWindow(hwnd);
  }
  std::uintptr_t handle() const { return reinterpret_cast<std::uintptr_t>(hwnd); }

  HWND hwnd = nullptr;
};

TEST_F(TopLevelWindow, TheShutDownReasonIsRegisteredOnIt) {
  ASSERT_EQ(GetAncestor(hwnd, GA_ROOT), hwnd) << "a reason counts only on a top-level window";
  const std::wstring reason = L"VedovOZI is disconnecting and restoring the proxy settings.";
  SetLastError(0);
  const bool registered = blockShutdown(handle(), reason);
  if (underWine() && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
    // Wine's ShutdownBlockReasonCreate is a stub that refuses; Windows must take it.
    unblockShutdown(handle());
    GTEST_SKIP() << "Wine has no shut-down reasons";
  }
  EXPECT_TRUE(registered);
  // ShutdownBlockReasonQuery reads it back where the system has it.
  using Query = BOOL(WINAPI*)(HWND, LPWSTR, DWORD*);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "ShutdownBlockReasonQuery")));
  if (query) {
    wchar_t text[256] = {};
    DWORD size = 256;
    if (query(hwnd, text, &size)) {
      EXPECT_EQ(std::wstring(text), reason);
    }
  }
  unblockShutdown(handle());
}

// The end-of-session messages as the window receives them: sent (as the system does for
// WM_QUERYENDSESSION), and taken from the queue, through the same classification the host uses.
TEST_F(TopLevelWindow, EndOfSessionMessagesArriveClassified) {
  SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
  SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
  SendMessageW(hwnd, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
  ASSERT_EQ(seen().size(), 4u);
  EXPECT_EQ(seen()[0].kind, WindowMessage::queryEndSession);
  EXPECT_EQ(seen()[1].kind, WindowMessage::endSession);
  EXPECT_EQ(seen()[2].kind, WindowMessage::endSessionCancelled);
  EXPECT_EQ(seen()[3].kind, WindowMessage::themeChanged);

  ASSERT_TRUE(PostMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF));
  MSG msg{};
  ASSERT_GT(GetMessageW(&msg, hwnd, WM_ENDSESSION, WM_ENDSESSION), 0);
  EXPECT_EQ(msg.hwnd, hwnd);
  EXPECT_EQ(classify(msg.message, msg.wParam, msg.lParam), WindowMessage::endSession);
}

TEST_F(TopLevelWindow, TheDarkTitleBarTakesTheAttributeOfThisBuild) {
  // DWM refuses an attribute a build does not know; the one chosen for this build is taken
  // wherever DWM runs (Wine has no DWM composition, and may refuse every attribute).
  const bool taken = setDarkTitleBar(handle(), true);
  if (!underWine()) {
    EXPECT_TRUE(taken);
  }
  setDarkTitleBar(handle(), false);
}

TEST(DarkTitleBar, AttributeByBuild) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0},      {17134, 0},                // 1803 and older: none
      {17763, 19}, {18362, 19}, {18363, 19},  // 1809 (LTSC 2019), 1903, 1909
      {18985, 20}, {19041, 20}, {19045, 20}, {22000, 20}, {26100, 20}};
  for (const auto& [build, attribute] : cases) EXPECT_EQ(darkTitleBarAttribute(build), attribute) << build;
  EXPECT_GT(systemBuild(), 0u);
}

// ---- Loading the application library ----

std::wstring programFolder() {
  return std::filesystem::path(runningProgramPath()).parent_path().wstring();
}

TEST(Libraries, ImportsAreFoundInTheLibrarysFolderAndBesideTheProgram) {
  // LoadLibraryW (QLibrary's way) looks for the library's imports beside the program and on PATH,
  // not in the library's own folder: error 126, the fault of a program folder laid out like the
  // build's (Wine's loader agrees with Windows here).
  SetLastError(0);
  HMODULE plain = LoadLibraryW((programFolder() + L"\\data\\deploy_app.dll").c_str());
  EXPECT_EQ(plain, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  if (plain) FreeLibrary(plain);

  std::uint32_t error = 0;
  const std::uintptr_t app = loadLibraryWithItsFolder(programFolder() + L"\\data\\deploy_app.dll", &error);
  ASSERT_NE(app, 0u) << "error " << error;
  using Value = int (*)();
  auto value = reinterpret_cast<Value>(libraryFunction(app, "deploy_app_value"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 42);
  EXPECT_EQ(libraryFunction(app, "no_such_function"), nullptr);
  freeLibrary(app);

  // An import on no search path: nothing loaded, "module not found" with the system's text (the
  // host shows both in its message box).
  error = 0;
  EXPECT_EQ(loadLibraryWithItsFolder(programFolder() + L"\\data\\deploy_broken.dll", &error), 0u);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(errorMessage(error).empty());
  EXPECT_NE(errorMessage(error).back(), L'\n');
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
