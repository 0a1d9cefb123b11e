#include "app/shell/guarded.h"

#include "app/errors.h"
#include "app/services/vpn_log.h"

#include <QtGlobal>

#include <cstdio>

namespace vedovozi {

namespace {

QString textOf(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return QStringLiteral("unknown error");
  }
  return QStringLiteral("unknown error");
}

QtMessageHandler& previousHandler() {
  static QtMessageHandler handler = nullptr;
  return handler;
}

thread_local bool inHandler = false;

void toolkitMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Warnings and worse from the QML engine are the toolkit's errors; everything is printed as usual.
  if (!inHandler && type != QtDebugMsg && type != QtInfoMsg &&
      isToolkitMessage(context.category, context.file, message)) {
    inHandler = true;
    reportToolkitError(message);
    inHandler = false;
  }
  if (QtMessageHandler previous = previousHandler()) {
    previous(type, context, message);
  } else {
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
  }
}

}  // namespace

void reportUncaught(std::exception_ptr error) {
  const QString text = textOf(error);
  VpnLog::error(QStringLiteral("Uncaught error"), text);
  // Also on the console, where there is one.
  std::fprintf(stderr, "Uncaught error: %s\n", text.toLocal8Bit().constData());
}

void reportToolkitError(const QString& error) {
  VpnLog::error(QStringLiteral("Vediz error"), error);
}

void reportToolkitError(std::exception_ptr error) {
  const QString text = textOf(error);
  reportToolkitError(text);
  // Qt prints its own messages after the handler; an error of ours is printed here, likewise.
  std::fprintf(stderr, "Vediz error: %s\n", text.toLocal8Bit().constData());
}

void runGuarded(QCoro::Task<void> task) {
  [](QCoro::Task<void> t) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      reportUncaught(std::current_exception());
    }
  }(std::move(task));
}

bool isToolkitMessage(const char* category, const char* file, const QString& message) {
  const QLatin1String cat(category ? category : "");
  if (cat == QLatin1String("qml") || cat == QLatin1String("js") || cat.startsWith(QLatin1String("qt.qml")))
    return true;
  const QLatin1String source(file ? file : "");
  if (source.endsWith(QLatin1String(".qml")) || source.endsWith(QLatin1String(".js"))) return true;
  // Component and binding errors name their QML source: "qrc:/VedovOZI/Main.qml:12: ...".
  return message.contains(QLatin1String(".qml:")) || message.startsWith(QLatin1String("QQmlComponent:"));
}

void installToolkitErrorHandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  previousHandler() = qInstallMessageHandler(toolkitMessageHandler);
}

}  // namespace vedovozi
