// Starting the program when the user signs in to the desktop: the per-user Run key on Windows
// (through the reg console program, like the other registry paths), an XDG autostart entry on
// Linux. Both point at the running program's own file, with the argument that tells the program
// it was started this way (it then keeps its window in the tray when there is one).
#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vedovozi {

class ProcessRunner;

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Writes (or rewrites) the entry that starts `program`; throws AppException when it cannot.
  virtual QCoro::Task<void> enable(QString program) = 0;
  // Removes the entry; nothing to remove is no failure. Throws AppException when it cannot.
  virtual QCoro::Task<void> disable() = 0;
  // Whether an entry of ours exists.
  virtual QCoro::Task<bool> isEnabled() = 0;

  // The platform's way: the Run key on Windows, the XDG entry elsewhere.
  static std::shared_ptr<Autostart> system();
  // The running program's own file, native separators (the host program, not the library).
  static QString programPath();
  // The argument the entry adds after the program ("--autostart"); the host program looks for it.
  static QString startedBySystemArgument();
};

// ~/.config/autostart/vedovozi.desktop ($XDG_CONFIG_HOME when set).
class XdgAutostart : public Autostart {
 public:
  // Empty: the user's autostart folder.
  explicit XdgAutostart(QString directory = QString());

  QCoro::Task<void> enable(QString program) override;
  QCoro::Task<void> disable() override;
  QCoro::Task<bool> isEnabled() override;

  QString entryPath() const;
  // The entry's text for `program`: Exec="<program>" --autostart.
  static QByteArray entryText(const QString& program);
  // One argument of an Exec line: double-quoted with the desktop entry's escapes.
  static QString execQuote(const QString& argument);

 private:
  QString _directory;
};

// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, value "VedovOZI" = "<program>" --autostart
// (the program quoted, so a path with blanks is one word for the shell that starts it).
class RunKeyAutostart : public Autostart {
 public:
  explicit RunKeyAutostart(std::shared_ptr<ProcessRunner> runner);

  QCoro::Task<void> enable(QString program) override;
  QCoro::Task<void> disable() override;
  QCoro::Task<bool> isEnabled() override;

  static QString key();
  static QString valueName();
  static QString command(const QString& program);

 private:
  std::shared_ptr<ProcessRunner> _runner;
};

}  // namespace vedovozi
