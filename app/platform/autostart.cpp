#include "app/platform/autostart.h"

#include "app/errors.h"
#include "app/platform/process_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace vedovozi {

std::shared_ptr<Autostart> Autostart::system() {
#ifdef _WIN32
  return std::make_shared<RunKeyAutostart>(ProcessRunner::system());
#else
  return std::make_shared<XdgAutostart>();
#endif
}

QString Autostart::programPath() {
  // On Linux Qt reads /proc/self/exe: the real file, links resolved.
  return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
}

QString Autostart::startedBySystemArgument() {
  return QStringLiteral("--autostart");
}

// ---- XDG autostart entry

XdgAutostart::XdgAutostart(QString directory) : _directory(std::move(directory)) {}

QString XdgAutostart::entryPath() const {
  QString dir = _directory;
  if (dir.isEmpty()) {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    dir = config + QStringLiteral("/autostart");
  }
  return dir + QStringLiteral("/vedovozi.desktop");
}

QString XdgAutostart::execQuote(const QString& argument) {
  // Inside double quotes the Exec key reserves " ` $ and \ (each escaped with a backslash); the
  // value as a whole is then a desktop-entry string, in which a backslash is written twice. A
  // per cent sign is a field code unless doubled.
  QString quoted;
  for (const QChar c : argument) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
  return u'"' + quoted + u'"';
}

QByteArray XdgAutostart::entryText(const QString& program) {
  QString text;
  text += QStringLiteral("[Desktop Entry]\n");
  text += QStringLiteral("Type=Application\n");
  text += QStringLiteral("Name=VedovOZI\n");
  text += QStringLiteral("Comment=Starts VedovOZI when you sign in\n");
  text += QStringLiteral("Exec=") + execQuote(program) + u' ' + startedBySystemArgument() + u'\n';
  text += QStringLiteral("Terminal=false\n");
  text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
  return text.toUtf8();
}

QCoro::Task<void> XdgAutostart::enable(QString program) {
  const QString path = entryPath();
  if (!QDir().mkpath(QFileInfo(path).absolutePath()))
    throw AppException(QStringLiteral("Could not create ") + QFileInfo(path).absolutePath());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    throw AppException(QStringLiteral("Could not write ") + path + QStringLiteral(": ") + file.errorString());
  file.write(entryText(program));
  if (!file.commit())
    throw AppException(QStringLiteral("Could not write ") + path + QStringLiteral(": ") + file.errorString());
  co_return;
}

QCoro::Task<void> XdgAutostart::disable() {
  const QString path = entryPath();
  QFile file(path);
  if (file.exists() && !file.remove())
    throw AppException(QStringLiteral("Could not remove ") + path + QStringLiteral(": ") +
                       file.errorString());
  co_return;
}

QCoro::Task<bool> XdgAutostart::isEnabled() {
  co_return QFileInfo::exists(entryPath());
}

// ---- Windows Run key

RunKeyAutostart::RunKeyAutostart(std::shared_ptr<ProcessRunner> runner) : _runner(std::move(runner)) {}

QString RunKeyAutostart::key() {
  return QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
}

QString RunKeyAutostart::valueName() {
  return QStringLiteral("VedovOZI");
}

QString RunKeyAutostart::command(const QString& program) {
  return u'"' + program + QStringLiteral("\" ") + startedBySystemArgument();
}

namespace {

QString failure(const QString& what, const ProcessResult& r) {
  if (!r.started) return what + QStringLiteral(": reg could not be started");
  const QString out = QString::fromLocal8Bit(r.standardError + r.standardOutput).trimmed();
  return what + QStringLiteral(": reg exited with ") + QString::number(r.exitCode) +
         (out.isEmpty() ? QString() : QStringLiteral(" (") + out + u')');
}

// GCC 12 cannot take a braced list of QStringLiteral inside a co_await expression.
QStringList valueArgs(const QString& verb) {
  return {verb, RunKeyAutostart::key(), QStringLiteral("/v"), RunKeyAutostart::valueName()};
}

}  // namespace

QCoro::Task<void> RunKeyAutostart::enable(QString program) {
  const QStringList args = valueArgs(QStringLiteral("add")) +
                           QStringList{QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                                       command(program), QStringLiteral("/f")};
  const ProcessResult r = co_await _runner->run(QStringLiteral("reg"), args);
  if (!r.started || r.exitCode != 0)
    throw AppException(failure(QStringLiteral("Could not add the Run entry"), r));
}

QCoro::Task<void> RunKeyAutostart::disable() {
  const ProcessResult q = co_await _runner->run(QStringLiteral("reg"), valueArgs(QStringLiteral("query")));
  if (!q.started) throw AppException(failure(QStringLiteral("Could not remove the Run entry"), q));
  if (q.exitCode != 0) co_return;  // no entry of ours
  const QStringList args = valueArgs(QStringLiteral("delete")) + QStringList{QStringLiteral("/f")};
  const ProcessResult r = co_await _runner->run(QStringLiteral("reg"), args);
  if (!r.started || r.exitCode != 0)
    throw AppException(failure(QStringLiteral("Could not remove the Run entry"), r));
}

QCoro::Task<bool> RunKeyAutostart::isEnabled() {
  const ProcessResult r = co_await _runner->run(QStringLiteral("reg"), valueArgs(QStringLiteral("query")));
  co_return r.started&& r.exitCode == 0;
}

}  // namespace vedovozi
