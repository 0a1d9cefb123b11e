// The guarded zone of the start-up sequence and the toolkit-wide error handler.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>

namespace vedovozi {

// Writes an error that escaped the guarded zone: "Uncaught error" with the error.
void reportUncaught(std::exception_ptr error);
// Writes an error the UI toolkit reported: "Vediz error" with the error.
void reportToolkitError(const QString& error);
// An error of the application's own code reported to the toolkit (a failing channel handler):
// logged, then printed on standard error like the toolkit's own.
void reportToolkitError(std::exception_ptr error);

// Runs `task` in the guarded zone without awaiting it: a failure is reported as uncaught.
void runGuarded(QCoro::Task<void> task);

// Routes Qt's warnings and errors from QML and JavaScript to reportToolkitError, then prints them
// as Qt would have. Installed once per process.
void installToolkitErrorHandler();

// Whether a Qt message came from the QML engine (for the handler above).
bool isToolkitMessage(const char* category, const char* file, const QString& message);

}  // namespace vedovozi
