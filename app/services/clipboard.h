// The system clipboard (text only).
#pragma once

#include <QString>

#include <functional>

namespace vedovozi {

class Clipboard {
 public:
  // Puts the text on the system clipboard. Throws AppException when there is no clipboard (no GUI
  // application object, or a platform without one).
  static void setText(const QString& text);

  // What a screen or service calls to copy: the system clipboard unless a test gave its own.
  using Writer = std::function<void(const QString&)>;
  static Writer system();
};

}  // namespace vedovozi
