#include "app/services/url_launcher.h"

#include <QDesktopServices>
#include <QHostAddress>

namespace vedovozi {

namespace {

class DesktopUrlLauncher : public UrlLauncher {
 public:
  bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};

std::shared_ptr<UrlLauncher>& slot() {
  static std::shared_ptr<UrlLauncher> launcher;
  return launcher;
}

}  // namespace

std::shared_ptr<UrlLauncher> UrlLauncher::system() {
  static const std::shared_ptr<UrlLauncher> desktop = std::make_shared<DesktopUrlLauncher>();
  return desktop;
}

std::shared_ptr<UrlLauncher> UrlLauncher::current() {
  return slot() ? slot() : system();
}

void UrlLauncher::setCurrent(std::shared_ptr<UrlLauncher> launcher) {
  slot() = std::move(launcher);
}

namespace {

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

bool isOpenableBackendLink(const QUrl& link, const QString& apiBase) {
  if (!link.isValid() || link.host().isEmpty()) return false;
  const QString scheme = link.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  if (scheme != QLatin1String("http")) return false;
  const QUrl base(apiBase, QUrl::StrictMode);
  if (!base.isValid() || base.scheme().toLower() != QLatin1String("http") || !isLoopbackHost(base.host()))
    return false;
  return link.host().compare(base.host(), Qt::CaseInsensitive) == 0 && link.port(80) == base.port(80);
}

LinkOpening openBackendLink(UrlLauncher& launcher, const QString& link, const QString& apiBase) {
  const QUrl url(link, QUrl::StrictMode);
  if (!isOpenableBackendLink(url, apiBase)) return LinkOpening::refused;
  return launcher.open(url) ? LinkOpening::opened : LinkOpening::failed;
}

}  // namespace vedovozi
