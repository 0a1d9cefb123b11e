// The system's URL launcher: opens a link in the default browser and says whether that worked.
// The product uses the desktop's handler; tests put a recording launcher in its place.
#pragma once

#include <QList>
#include <QString>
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

// Links the backend hands the client to open (the checkout page). The backend, or whoever answers
// in its place, must not choose what the desktop opens: a file: or javascript: link, or a page on
// another host over plain http, is refused. Allowed: an https URL with a host, and for a backend on
// this machine over plain http (development and the local demo) an http URL of that backend's own
// origin (scheme, host and port exactly as the API base names them).
bool isOpenableBackendLink(const QUrl& link, const QString& apiBase);

enum class LinkOpening { opened, failed, refused };
// Asks `launcher` to open `link` when isOpenableBackendLink allows it; a refused link never reaches it.
LinkOpening openBackendLink(UrlLauncher& launcher, const QString& link, const QString& apiBase);

// The notice for a refused link.
inline constexpr const char* kRefusedLinkNotice =
    "The server sent a payment link that is not a secure (https) address. It was not opened.";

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
