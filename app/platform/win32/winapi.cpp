#include "app/platform/win32/winapi.h"

// windows.h comes first: the other Windows headers depend on its definitions.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <dwmapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <io.h>

#include <climits>
#include <cstdio>
#include <cwchar>
#include <iostream>

namespace vedovozi::winapi {

namespace {

constexpr DWORD kSettingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
constexpr DWORD kRefresh = 37;          // INTERNET_OPTION_REFRESH
const wchar_t kPersonalizeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
const wchar_t kCryptographyKey[] = L"SOFTWARE\\Microsoft\\Cryptography";

DATA_BLOB blobOf(const unsigned char* data, std::size_t size) {
  return DATA_BLOB{static_cast<DWORD>(size), const_cast<BYTE*>(reinterpret_cast<const BYTE*>(data))};
}

std::optional<std::wstring> readString(HKEY root, const wchar_t* key, const wchar_t* value, DWORD flags) {
  DWORD size = 0;
  if (RegGetValueW(root, key, value, RRF_RT_REG_SZ | flags, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key, value, RRF_RT_REG_SZ | flags, nullptr, text.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  text.resize(std::wcslen(text.c_str()));
  return text;
}

void pointStreamsAtConsole() {
  FILE* unused = nullptr;
  if (_fileno(stdout) < 0 || _get_osfhandle(_fileno(stdout)) < 0) freopen_s(&unused, "CONOUT$", "w", stdout);
  if (_fileno(stderr) < 0 || _get_osfhandle(_fileno(stderr)) < 0) freopen_s(&unused, "CONOUT$", "w", stderr);
  std::ios::sync_with_stdio();
}

}  // namespace

std::optional<Bytes> protectForUser(const unsigned char* data, std::size_t size, std::uint32_t* error) {
  if (size > MAXDWORD) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  DATA_BLOB in = blobOf(data, size);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    if (error) *error = GetLastError();
    return std::nullopt;
  }
  Bytes result(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return result;
}

std::optional<Bytes> unprotectForUser(const unsigned char* data, std::size_t size) {
  if (size > MAXDWORD) return std::nullopt;
  DATA_BLOB in = blobOf(data, size);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  Bytes result(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return result;
}

void wipe(Bytes& bytes) {
  if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
  bytes.clear();
}

std::optional<std::wstring> machineGuid() {
  return readString(HKEY_LOCAL_MACHINE, kCryptographyKey, L"MachineGuid", RRF_SUBKEY_WOW6464KEY);
}

AppTheme appTheme() {
  DWORD light = 1;
  DWORD size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr,
                   &light, &size) != ERROR_SUCCESS)
    return AppTheme::unknown;
  return light == 0 ? AppTheme::dark : AppTheme::light;
}

std::uint32_t darkTitleBarAttribute(std::uint32_t build) {
  if (build >= 18985) return 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE as documented
  if (build >= 17763) return 19;  // the same attribute before Windows 10 20H1
  return 0;
}

std::uint32_t systemBuild() {
  // GetVersionEx is deprecated and answers what the manifest allows; RtlGetVersion does not lie.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return 0;
  auto rtlGetVersion =
      reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!rtlGetVersion || rtlGetVersion(&info) != 0) return 0;
  return info.dwBuildNumber;
}

bool setDarkTitleBar(std::uintptr_t window, bool dark) {
  const DWORD attribute = darkTitleBarAttribute(systemBuild());
  if (attribute == 0) return false;
  const BOOL value = dark ? TRUE : FALSE;
  return SUCCEEDED(DwmSetWindowAttribute(reinterpret_cast<HWND>(window), attribute, &value, sizeof(value)));
}

InternetRefresh refreshInternetSettings() {
  using SetOption = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
  InternetRefresh result;
  // Only from the system folder: a wininet.dll next to the program or in the working folder is
  // not loaded.
  HMODULE lib = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) return result;
  auto setOption =
      reinterpret_cast<SetOption>(reinterpret_cast<void*>(GetProcAddress(lib, "InternetSetOptionW")));
  if (setOption) {
    result.settingsChanged = setOption(nullptr, kSettingsChanged, nullptr, 0) != FALSE;
    result.refreshed = setOption(nullptr, kRefresh, nullptr, 0) != FALSE;
  }
  FreeLibrary(lib);
  return result;
}

std::uintptr_t loadLibraryWithItsFolder(const std::wstring& path, std::uint32_t* error) {
  // LoadLibraryW would look for the library's own imports from the program's folder and PATH, not
  // from the library's folder, where the build and the installation put them.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module && error) *error = GetLastError();
  return reinterpret_cast<std::uintptr_t>(module);
}

void* libraryFunction(std::uintptr_t library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void freeLibrary(std::uintptr_t library) {
  if (library) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

std::wstring errorMessage(std::uint32_t error) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  return text;
}

void showErrorBox(const std::wstring& title, const std::wstring& text) {
  MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::optional<FileVersion> fileVersion(const std::wstring& path) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO) || info->dwSignature != 0xFEEF04BD)
    return std::nullopt;
  return FileVersion{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                     HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS)};
}

std::wstring runningProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // Truncated: long paths reach 32767 characters.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

std::optional<FileVersion> runningProgramVersion() {
  const std::wstring path = runningProgramPath();
  if (path.empty()) return std::nullopt;
  return fileVersion(path);
}

std::string utf8(const std::wstring& text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), size, nullptr,
                          nullptr) != size)
    return {};
  return out;
}

std::vector<std::string> commandLineArguments() {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i) out.push_back(utf8(wide[i]));
  LocalFree(wide);
  return out;
}

bool attachConsole() {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    pointStreamsAtConsole();
    return true;
  }
  if (IsDebuggerPresent() && AllocConsole()) {
    FILE* unused = nullptr;
    freopen_s(&unused, "CONOUT$", "w", stdout);
    freopen_s(&unused, "CONOUT$", "w", stderr);
    std::ios::sync_with_stdio();
    return true;
  }
  return false;
}

namespace {

void (*consoleEventTarget)(ConsoleEvent) = nullptr;
DWORD consoleCloseWaitMs = 0;
HANDLE consoleEventDone = nullptr;  // manual reset: set once, for any number of events

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The program ends itself; the default handler would end it at once, connection up.
      consoleEventTarget(ConsoleEvent::interrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      consoleEventTarget(ConsoleEvent::close);
      WaitForSingleObject(consoleEventDone, consoleCloseWaitMs);
      return TRUE;
    default:
      return FALSE;  // log-off and shut-down come to the window as WM_QUERYENDSESSION
  }
}

}  // namespace

bool handleConsoleEvents(void (*onEvent)(ConsoleEvent), unsigned closeWaitMs) {
  if (!onEvent) return false;
  if (!consoleEventDone) consoleEventDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!consoleEventDone) return false;
  consoleEventTarget = onEvent;
  consoleCloseWaitMs = closeWaitMs;
  return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != FALSE;
}

void consoleEventHandled() {
  if (consoleEventDone) SetEvent(consoleEventDone);
}

bool initComApartment() {
  // S_FALSE (already initialised on this thread) also needs its CoUninitialize.
  return SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
}

void uninitComApartment() {
  CoUninitialize();
}

bool processAlive(std::int64_t pid) {
  if (pid <= 0 || pid > MAXDWORD) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

std::optional<std::wstring> computerName() {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buffer, &size)) return std::nullopt;
  return std::wstring(buffer, size);
}

std::optional<std::wstring> documentsFolder() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::wstring> result;
  if (SUCCEEDED(hr) && path) result = std::wstring(path);
  CoTaskMemFree(path);  // also when the call failed
  return result;
}

bool allowForeground(std::int64_t pid) {
  if (pid <= 0 || pid > MAXDWORD) return false;
  return AllowSetForegroundWindow(static_cast<DWORD>(pid)) != FALSE;
}

void bringToFront(std::uintptr_t window) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  SetForegroundWindow(hwnd);
}

bool blockShutdown(std::uintptr_t window, const std::wstring& reason) {
  return ShutdownBlockReasonCreate(reinterpret_cast<HWND>(window), reason.c_str()) != FALSE;
}

void unblockShutdown(std::uintptr_t window) {
  ShutdownBlockReasonDestroy(reinterpret_cast<HWND>(window));
}

WindowMessage classify(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  switch (message) {
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      return WindowMessage::themeChanged;
    case WM_SETTINGCHANGE:
      // The app theme switch broadcasts "ImmersiveColorSet".
      if (lParam != 0 && std::wcscmp(reinterpret_cast<const wchar_t*>(lParam), L"ImmersiveColorSet") == 0)
        return WindowMessage::themeChanged;
      return WindowMessage::other;
    case WM_FONTCHANGE:
      return WindowMessage::fontChanged;
    case WM_QUERYENDSESSION:
      return WindowMessage::queryEndSession;
    case WM_ENDSESSION:
      // wParam FALSE: the log-off was cancelled and the session goes on.
      return wParam != 0 ? WindowMessage::endSession : WindowMessage::endSessionCancelled;
    default:
      return WindowMessage::other;
  }
}

// --- Processes the client starts and their identity ---

namespace {
HANDLE openForQuery(std::int64_t pid, DWORD access) {
  if (pid <= 0 || pid > MAXDWORD) return nullptr;
  return OpenProcess(access, FALSE, static_cast<DWORD>(pid));
}
}  // namespace

bool endWithThisProcess(std::int64_t pid) {
  // Never closed: the system closes it when this process ends, and that ends the job's processes.
  static HANDLE job = [] {
    HANDLE h = CreateJobObjectW(nullptr, nullptr);
    if (!h) return h;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(h);
      return static_cast<HANDLE>(nullptr);
    }
    return h;
  }();
  if (!job) return false;
  HANDLE process = openForQuery(pid, PROCESS_SET_QUOTA | PROCESS_TERMINATE);
  if (!process) return false;
  const bool ok = AssignProcessToJobObject(job, process) != FALSE;
  CloseHandle(process);
  return ok;
}

std::optional<std::uint64_t> processStartTime(std::int64_t pid) {
  HANDLE process = openForQuery(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE);
  if (!process) return std::nullopt;
  FILETIME created = {}, exited = {}, kernel = {}, user = {};
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  const bool ok = GetProcessTimes(process, &created, &exited, &kernel, &user) != FALSE;
  CloseHandle(process);
  if (!ok || !running) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::wstring processImagePath(std::int64_t pid) {
  HANDLE process = openForQuery(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return std::wstring();
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  const bool ok = QueryFullProcessImageNameW(process, 0, path.data(), &size) != FALSE;
  CloseHandle(process);
  if (!ok) return std::wstring();
  path.resize(size);
  return path;
}

bool terminateProcess(std::int64_t pid) {
  HANDLE process = openForQuery(pid, PROCESS_TERMINATE);
  if (!process) return false;
  const bool ok = TerminateProcess(process, 1) != FALSE;
  CloseHandle(process);
  return ok;
}

}  // namespace vedovozi::winapi
