// The system's URL launcher: opens a link in the default browser and says whether that worked.
// The product uses the desktop's handler; tests put a recording launcher in its place.
#pragma once

#include <QList>
#include <QUrl>

#include <memory>

namespace vedovozi {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // True when a browser took the link.
  virtual bool open(const QUrl& url) = 0;

  // The desktop's handler (QDesktopServices::openUrl).
  static std::shared_ptr<UrlLauncher> system();
  // The launcher the screens use: system() unless one was set.
  static std::shared_ptr<UrlLauncher> current();
  // Replaces it (null: back to system()); tests.
  static void setCurrent(std::shared_ptr<UrlLauncher> launcher);
};

// Opens nothing: keeps every link it was asked to open and gives the answer chosen by the test.
class RecordingUrlLauncher : public UrlLauncher {
 public:
  bool open(const QUrl& url) override {
    opened.append(url);
    return answer;
  }
  bool answer = true;
  QList<QUrl> opened;
};

}  // namespace vedovozi
