// What the host hands the application library at start: the library, its assets and the
// command-line arguments.
#pragma once

#include <QString>

#include <string>
#include <vector>

namespace vedovozi::host {

struct Project {
  QString folder;       // "data" in the program's folder
  QString assetsPath;   // folder + "/lumen_assets"
  QString icuDataPath;  // folder + "/icudtl.dat" (unused with Qt)
  QString libraryPath;  // folder + "/app.so"
  // The program's arguments after its name, as UTF-8 (an argument that cannot be converted is
  // empty).
  std::vector<std::string> arguments;

  static Project fromFolder(const QString& programFolder, std::vector<std::string> arguments);
};

// The program's own folder, without Qt (the application object does not exist yet).
QString programFolder(const char* argv0);
// The command-line arguments after the program name, as UTF-8. On Windows from the UTF-16
// command line; elsewhere the bytes as given.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace vedovozi::host
