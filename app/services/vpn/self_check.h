// The post-connect self-check: local inbounds up, exit address through the tunnel, and, when that
// fails, whether the network itself is online.
#pragma once

#include <QByteArray>
#include <QString>

namespace vedovozi {

// The exit summary of probe 2: "<query> (<country>) · <ms> ms" for a JSON object (an absent
// member reads null), otherwise "ok (<ms> ms)".
QString exitSummary(const QString& body, qint64 elapsedMs);

}  // namespace vedovozi
