// Every Windows system call the client makes, in plain C++: no Qt, wide strings in and out,
// window handles and process ids as integers. Built for Windows only; the Qt code calls it from
// its _WIN32 branches, and its tests run on Windows (or under Wine) without Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vedovozi::winapi {

using Bytes = std::vector<unsigned char>;

// --- Data protection (DPAPI, bound to the current user account, never shows a prompt) ---
// Nothing when the system refuses; `error` then receives GetLastError().
std::optional<Bytes> protectForUser(const unsigned char* data, std::size_t size,
                                    std::uint32_t* error = nullptr);
// Nothing when the blob was not protected for this user or was changed since.
std::optional<Bytes> unprotectForUser(const unsigned char* data, std::size_t size);
// Overwrites the bytes in a way the compiler keeps (for plain text taken out of a blob).
void wipe(Bytes& bytes);

// --- Registry ---
// HKLM\SOFTWARE\Microsoft\Cryptography "MachineGuid" from the 64-bit view; nothing when absent.
std::optional<std::wstring> machineGuid();

// HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize "AppsUseLightTheme".
enum class AppTheme { unknown, light, dark };
AppTheme appTheme();
// The dark title bar of a top-level window: DWMWA_USE_IMMERSIVE_DARK_MODE, which is attribute 20
// from Windows 10 build 18985 on and was 19 on builds 17763 to 18984 (1809 to 1909, LTSC 2019
// among them). False when DWM refuses or the system has neither.
bool setDarkTitleBar(std::uintptr_t window, bool dark);
// The attribute for a Windows build number: 20, 19, or 0 when the build has no dark title bar.
std::uint32_t darkTitleBarAttribute(std::uint32_t build);
// The running system's build number (RtlGetVersion, which no compatibility shim changes); 0 when
// it cannot be read.
std::uint32_t systemBuild();

// --- WinINet ---
// Tells running programs that the Internet settings changed: InternetSetOptionW with no handle,
// option 39 (INTERNET_OPTION_SETTINGS_CHANGED), then option 37 (INTERNET_OPTION_REFRESH).
// wininet.dll is loaded from the system folder for the call only. What each call returned (both false
// when the library or the function is missing).
struct InternetRefresh {
  bool settingsChanged = false;
  bool refreshed = false;
};
InternetRefresh refreshInternetSettings();

// --- Libraries ---
// Loads a DLL by full path so that the DLLs it imports are looked for in its own folder, then in
// the program's folder and the system folder (LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), never in the working folder or PATH. 0 on failure, with
// `error` set to GetLastError().
std::uintptr_t loadLibraryWithItsFolder(const std::wstring& path, std::uint32_t* error = nullptr);
// An exported function of a loaded library; nullptr when it has none.
void* libraryFunction(std::uintptr_t library, const char* name);
void freeLibrary(std::uintptr_t library);
// The system's text for an error code (FormatMessageW), without the trailing line break.
std::wstring errorMessage(std::uint32_t error);
// A modal error box without owner window: what a GUI program without a console has to say.
void showErrorBox(const std::wstring& title, const std::wstring& text);

// --- The program's version resource ---
struct FileVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  unsigned build = 0;
};
// The fixed part (VS_FIXEDFILEINFO) of a file's version resource: FILEVERSION a,b,c,d.
std::optional<FileVersion> fileVersion(const std::wstring& path);
// The same for the running executable.
std::optional<FileVersion> runningProgramVersion();
// The running executable's full path; empty when it cannot be had.
std::wstring runningProgramPath();

// The program's command-line arguments after the program name, from the wide command line, each
// as UTF-8; an argument that is not valid UTF-16 becomes empty.
std::vector<std::string> commandLineArguments();
// UTF-16 to UTF-8; empty for text that is not valid UTF-16 (a lone surrogate, say).
std::string utf8(const std::wstring& text);

// --- Console, COM, processes and folders ---
// Attaches to the parent's console; without one and with a debugger, opens a console of its own.
// Standard output and error are pointed at it. True when a console is attached.
bool attachConsole();
// Ctrl+C, Ctrl+Break and the console window being closed. `onEvent` runs on the thread the system
// starts for the event, and must only post work to the program's own thread. For a close, the
// system ends the process as soon as the handler returns (and at most about 5 s later anyway), so
// the handler returns only once consoleEventHandled() was called or `closeWaitMs` has passed.
enum class ConsoleEvent { interrupt, close };
bool handleConsoleEvents(void (*onEvent)(ConsoleEvent), unsigned closeWaitMs);
// The program has done what the console event asked (its connection is down).
void consoleEventHandled();
// COM for this thread as a single-threaded apartment. Uninitialise only when this returned true.
bool initComApartment();
void uninitComApartment();
// Whether a process of that id is running (one we may not open counts as running).
bool processAlive(std::int64_t pid);
// The NetBIOS computer name; nothing when it cannot be read.
std::optional<std::wstring> computerName();
// The user's Documents known folder (FOLDERID_Documents); nothing when the shell has none.
std::optional<std::wstring> documentsFolder();

// --- Windows and the session ---
// Lets process `pid` take the foreground; the caller must itself be allowed to (the start the user
// just made is). Without it the other process's window only flashes its task bar button.
bool allowForeground(std::int64_t pid);
// Restores a minimised window and puts it in front.
void bringToFront(std::uintptr_t window);
// While the reason is registered, log-off and shut-down show it and wait for the program.
bool blockShutdown(std::uintptr_t window, const std::wstring& reason);
void unblockShutdown(std::uintptr_t window);

// The top-level window messages the host reacts to.
// endSessionCancelled: WM_ENDSESSION with FALSE, the log-off was called off and the session goes on.
enum class WindowMessage {
  other,
  themeChanged,
  fontChanged,
  queryEndSession,
  endSession,
  endSessionCancelled
};
// `lParam` of WM_SETTINGCHANGE points at a wide string naming the changed area (or is 0).
WindowMessage classify(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

// --- Processes the client starts and their identity ---
// Puts process `pid` into a job object of this process created with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: when this process ends in any way (a crash, "End task", a
// forced sign-out), the system closes the job's last handle and ends the process. The job is made on
// first use and its handle kept for the life of this process. False when it cannot be done.
bool endWithThisProcess(std::int64_t pid);
// The creation time of a process (GetProcessTimes, 100 ns units since 1601); nothing when it cannot
// be opened (gone, or not ours to open).
std::optional<std::uint64_t> processStartTime(std::int64_t pid);
// The full path of a process's executable (QueryFullProcessImageNameW); empty when unknown.
std::wstring processImagePath(std::int64_t pid);
// Ends a process outright (TerminateProcess, exit code 1). False when it cannot be opened or ended.
bool terminateProcess(std::int64_t pid);

}  // namespace vedovozi::winapi
