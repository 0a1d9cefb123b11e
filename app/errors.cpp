#include "app/errors.h"

namespace vedovozi {

QString errorText(const std::exception& e) {
  if (auto* ours = dynamic_cast<const VedovoziError*>(&e)) return ours->text();
  return QString::fromUtf8(e.what());
}

QString errorText(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return errorText(ex);
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

}  // namespace vedovozi
