// The per-user data protection a test gives its own session store.
#pragma once

#include "app/platform/data_protection.h"

#include <QString>

#include <memory>

namespace vedovozi::test {

// Elsewhere a key file of the test's own (`keyFile`); on Windows DPAPI, whose keys belong to the
// account and need no file.
inline std::shared_ptr<DataProtection> isolatedDataProtection(const QString& keyFile) {
#ifdef _WIN32
  (void)keyFile;
  return std::make_shared<DpapiDataProtection>();
#else
  return std::make_shared<KeyFileDataProtection>(keyFile);
#endif
}

}  // namespace vedovozi::test
