/*
 * Keeps one process-wide launcher: current() returns the override held in a function-local static,
 * or the shared desktop launcher, built on first use, while that slot is null; the slot has no
 * lock of its own.
 */
#include "app/services/url_launcher.h"

#include <QDesktopServices>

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

}  // namespace vedovozi
