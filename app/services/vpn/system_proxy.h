// The per-user system proxy: remembered before a connect changes it, pointed at the core's HTTP
// inbound while connected, and put back afterwards. Windows: the reg console program and WinINet;
// Linux: GNOME's gsettings when it is there.
#pragma once

#include <QString>
#include <QStringList>

namespace vedovozi {

// The preference that records a proxy applied by this program, so that a run that dies while
// connected can be repaired at the next start.
inline constexpr const char* kProxyRecordKey = "vpn_proxy_restore";

// gsettings values as gsettings prints them (GVariant text), written back verbatim.
struct GsettingsBackup {
  QString mode;
  QString host;
  QString port;
};

inline constexpr const char* kGsettingsProxySchema = "org.gnome.system.proxy";
inline constexpr const char* kGsettingsHttpSchema = "org.gnome.system.proxy.http";

// True when a process with this id is still running.
bool processAlive(qint64 pid);

}  // namespace vedovozi
