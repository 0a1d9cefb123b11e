#include "runner/project.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace vedovozi::host {

Project Project::fromFolder(const QString& programFolder, std::vector<std::string> arguments) {
  Project p;
  p.folder = programFolder + QStringLiteral("/data");
  p.assetsPath = p.folder + QStringLiteral("/lumen_assets");
  p.icuDataPath = p.folder + QStringLiteral("/icudtl.dat");
  p.libraryPath = p.folder + QStringLiteral("/app.so");
  p.arguments = std::move(arguments);
  return p;
}

QString programFolder(const char* argv0) {
#ifdef _WIN32
  (void)argv0;
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return QString::fromStdWString(std::filesystem::path(path).parent_path().wstring());
#else
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0 ? argv0 : ".", ec);
  return QString::fromStdString(self.parent_path().string());
#endif
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i) {
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string utf8;
    if (size > 0) {
      utf8.resize(static_cast<size_t>(size));
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, utf8.data(), size, nullptr, nullptr);
      utf8.resize(static_cast<size_t>(size - 1));  // without the terminator
    }
    out.push_back(std::move(utf8));
  }
  LocalFree(wide);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

}  // namespace vedovozi::host
