// The post-connect self-check: local inbounds up, exit address through the tunnel, and, when that
// fails, whether the network itself is online. It publishes nothing: it returns a verdict, and the
// connection's owner decides what the user sees.
#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace vedovozi {

// The exit summary of probe 2: "<query> (<country>) · <ms> ms" for a JSON object (an absent
// member reads null), otherwise "ok (<ms> ms)".
QString exitSummary(const QString& body, qint64 elapsedMs);

struct SelfCheckVerdict {
  enum class Kind {
    abandoned,    // stopped on the way (the connection is no longer the one checked)
    coreDead,     // the local inbounds never came up
    tunnelOk,     // `text`: the exit summary
    unreachable,  // the node cannot be reached, the network is online; `text`: the failure's first line
    offline,      // no internet at all; `text`: the failure's first line
  };
  Kind kind = Kind::abandoned;
  QString text;
};

class SelfCheck {
 public:
  struct Setup {
    QString geoHost;
    QString connectivityHost;
    std::chrono::milliseconds probeWait{1200};
    std::chrono::milliseconds portTimeout{2000};
    std::chrono::milliseconds tunnelTimeout{8000};
    std::chrono::milliseconds directTimeout{6000};
  };
  // Asked between the steps. `gone`: the engine went away (stop without a word); `abandoned`:
  // why the check is no longer wanted (a phase name, logged), nothing to go on.
  struct Watch {
    std::function<bool()> gone;
    std::function<std::optional<QString>()> abandoned;
  };

  explicit SelfCheck(Setup setup) : _setup(std::move(setup)) {}
  // The object may go away meanwhile: the check works on its own copy of the setup.
  QCoro::Task<SelfCheckVerdict> run(Watch watch);
  // A request straight to the connectivity host, never through the core or a proxy.
  static QCoro::Task<bool> directInternet(Setup setup);

 private:
  Setup _setup;
};

}  // namespace vedovozi
