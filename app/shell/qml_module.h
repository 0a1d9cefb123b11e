// The QML module "VedovOZI": every view and the C++ types they use, linked into data/app.so.
#pragma once

class QQmlEngine;

namespace vedovozi {

// Makes sure the module's types are registered and its files can be imported ("import VedovOZI").
// Safe to call more than once; tests call it before they build a view.
void registerQmlModule(QQmlEngine* engine = nullptr);

}  // namespace vedovozi
