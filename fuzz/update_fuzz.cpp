// The update check's answer and the archive's entry names, both from outside.
// Input: one byte picks the part, then text.
//   0: the check's JSON answer, read by UpdateInfo::fromJson (a record or TypeError);
//   1: three version texts, one per line: the comparison is -1, 0 or +1, antisymmetric, zero on
//      equal texts and transitive;
//   2: an archive entry name: its target is the staging folder or inside it, or it is refused.
#include "app/errors.h"
#include "app/services/update_service.h"
#include "fuzz/fuzz_support.h"

#include <QDir>
#include <QStringList>

using namespace vedovozi;

namespace {

void versions(std::string_view text) {
  const QStringList v = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).split(QLatin1Char('\n'));
  const QString a = v.value(0), b = v.value(1), c = v.value(2);
  const int ab = UpdateInfo::_compareVersions(a, b);
  const int ba = UpdateInfo::_compareVersions(b, a);
  const int bc = UpdateInfo::_compareVersions(b, c);
  const int ac = UpdateInfo::_compareVersions(a, c);
  if (ab < -1 || ab > 1) fuzz::fail("a comparison outside -1..1");
  if (ab != -ba) fuzz::fail("the comparison is not antisymmetric");
  if (UpdateInfo::_compareVersions(a, a) != 0) fuzz::fail("a version differs from itself");
  if (ab <= 0 && bc <= 0 && ac > 0) fuzz::fail("the comparison is not transitive");
}

void entry(std::string_view text) {
  const QString staging = QStringLiteral("/staging/_update_staging");
  const QString name = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QString target;
  try {
    target = UpdateService::_entryTarget(staging, name);
  } catch (const AppException&) {
    return;  // refused: the whole update fails
  }
  const QString clean = QDir::cleanPath(target);
  if (clean != staging && !clean.startsWith(staging + QLatin1Char('/')))
    fuzz::fail("an entry name that leaves the staging folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const int part = in.byte() % 3;
  if (part == 1) {
    versions(in.rest());
  } else if (part == 2) {
    entry(in.rest());
  } else {
    const Json j = Json::parse(fuzz::expandRuns(in.rest()), nullptr, false);
    if (j.is_discarded()) return 0;
    try {
      UpdateInfo info = UpdateInfo::fromJson(j);
      info.isActuallyNewer(QStringLiteral("1.2.12"));
    } catch (const VedovoziError&) {
    }
  }
  return 0;
}
