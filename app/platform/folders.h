// The user's folders the client writes to.
#pragma once

#include <QString>

namespace vedovozi {

// Where files the user asked to save go (a WireGuard configuration, say): on Windows the Documents
// known folder (FOLDERID_Documents, which follows a redirection to OneDrive or a network share),
// elsewhere the desktop's documents folder. The home folder when the system names none.
QString userDocumentsFolder();

}  // namespace vedovozi
