// The QML module "VedovOZI": every view and the C++ types they use, linked into data/app.so.
#pragma once

#include <QString>

class QQmlEngine;

namespace vedovozi {

// Makes sure the module's types are registered and its files can be imported ("import VedovOZI"),
// and that the bundled fonts are loaded. Safe to call more than once; tests call it before they
// build a view.
void registerQmlModule(QQmlEngine* engine = nullptr);

// The icon font every screen uses ships in the assets ("fonts/MaterialIcons-Regular.ttf"); nothing
// relies on a font installed on the machine. True when the font is loaded (once per process).
bool loadBundledFonts();
QString bundledIconFontPath();

}  // namespace vedovozi
