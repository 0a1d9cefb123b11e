// Platform power and DNS diagnostics; a desktop has fixed answers.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace vedovozi {

class OemBattery {
 public:
  static QCoro::Task<QString> privateDnsInfo();
};

}  // namespace vedovozi
