#include "runner/project.h"

#include <filesystem>

#ifdef _WIN32
#include "app/platform/win32/winapi.h"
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
  return QString::fromStdWString(std::filesystem::path(winapi::runningProgramPath()).parent_path().wstring());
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
  // From the wide command line: argv holds the arguments in the ANSI code page.
  (void)argc;
  (void)argv;
  out = winapi::commandLineArguments();
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

}  // namespace vedovozi::host
