#include "tests/support/dconf_session.h"

#include "tests/support/test_env.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/prctl.h>

#include <csignal>

namespace vedovozi::test {

namespace {

QString shellQuote(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + out + QLatin1Char('\'');
}

// A program on PATH outside the fakes' folder.
QString realProgram(const QString& name) {
  QStringList dirs;
  for (const QString& d : qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
    if (QDir(d).canonicalPath() != QDir(fakeBinDir()).canonicalPath()) dirs.append(d);
  dirs << QStringLiteral("/usr/bin") << QStringLiteral("/bin");
  return QStandardPaths::findExecutable(name, dirs);
}

}  // namespace

DconfSession::DconfSession() {
  const QString dbus = realProgram(QStringLiteral("dbus-daemon"));
  const QString gsettings = realProgram(QStringLiteral("gsettings"));
  if (dbus.isEmpty() || gsettings.isEmpty()) {
    _error = QStringLiteral("dbus-daemon or gsettings is not installed (scripts/setup.sh)");
    return;
  }
  _root = freshDir(QStringLiteral("dconf"));
  const QString config = _root + QStringLiteral("/config");
  const QString runtime = _root + QStringLiteral("/run");
  _bin = _root + QStringLiteral("/bin");
  for (const QString& d : {config, runtime, _bin}) QDir().mkpath(d);
  QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("dconf"));
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  _bus = std::make_unique<QProcess>();
  _bus->setProcessEnvironment(env);
  // The bus, and the dconf-service it starts, go away with this test even when it crashes.
  _bus->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  _bus->setProcessChannelMode(QProcess::SeparateChannels);
  _bus->start(dbus, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                     QStringLiteral("--print-address=1")});
  QByteArray address;
  if (_bus->waitForStarted(5000)) {
    while (!address.contains('\n') && _bus->waitForReadyRead(5000)) address += _bus->readAllStandardOutput();
  }
  address = address.trimmed();
  if (address.isEmpty()) {
    _error = QStringLiteral("dbus-daemon gave no address: ") + QString::fromLocal8Bit(_bus->readAllStandardError());
    return;
  }

  const QString wrapper = _bin + QStringLiteral("/gsettings");
  writeFile(wrapper, QStringLiteral("#!/bin/sh\n"
                                    "# The real gsettings on this test's own dconf database and session bus.\n"
                                    "export XDG_CONFIG_HOME=%1 XDG_RUNTIME_DIR=%2 GSETTINGS_BACKEND=dconf\n"
                                    "export DBUS_SESSION_BUS_ADDRESS=%3\n"
                                    "exec %4 \"$@\"\n")
                         .arg(shellQuote(config), shellQuote(runtime),
                              shellQuote(QString::fromUtf8(address)), shellQuote(gsettings))
                         .toUtf8());
  QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  _savedPath = qgetenv("PATH");
  qputenv("PATH", _bin.toLocal8Bit() + ':' + _savedPath);

  if (get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")).isEmpty())
    _error = QStringLiteral("gsettings cannot read org.gnome.system.proxy (gsettings-desktop-schemas, "
                            "dconf-gsettings-backend)");
}

DconfSession::~DconfSession() {
  if (!_savedPath.isNull()) qputenv("PATH", _savedPath);
  if (_bus && _bus->state() != QProcess::NotRunning) {
    _bus->terminate();
    if (!_bus->waitForFinished(3000)) {
      _bus->kill();
      _bus->waitForFinished(3000);
    }
  }
}

void DconfSession::stopBus() {
  if (!_bus || _bus->state() == QProcess::NotRunning) return;
  _bus->terminate();
  if (!_bus->waitForFinished(3000)) {
    _bus->kill();
    _bus->waitForFinished(3000);
  }
  // dconf-service leaves with its bus; a write then has nowhere to go.
}

QString DconfSession::get(const QString& schema, const QString& key) const {
  QProcess p;
  p.start(_bin + QStringLiteral("/gsettings"), {QStringLiteral("get"), schema, key});
  if (!p.waitForFinished(10000) || p.exitCode() != 0) return QString();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

bool DconfSession::set(const QString& schema, const QString& key, const QString& value) const {
  QProcess p;
  p.start(_bin + QStringLiteral("/gsettings"), {QStringLiteral("set"), schema, key, value});
  return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QString DconfSession::proxy() const {
  return get(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")) + QLatin1Char(' ') +
         get(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host")) + QLatin1Char(' ') +
         get(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port"));
}

bool DconfSession::setProxy(const QString& mode, const QString& host, const QString& port) const {
  return set(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("host"), host) &&
         set(QStringLiteral("org.gnome.system.proxy.http"), QStringLiteral("port"), port) &&
         set(QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"), mode);
}

}  // namespace vedovozi::test
