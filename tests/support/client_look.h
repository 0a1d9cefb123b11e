// The look the client's views are built with in window tests: Material, dense controls, and the
// scene graph the product itself picks (applySceneGraphChoice: Qt Quick's software renderer on the
// offscreen platform and wherever the machine has no GPU device, Xvfb included), so a screenshot
// shows what a user of such a machine sees. Call before the first view is created.
#pragma once

#include "app/shell/scene_graph.h"

#include <QQuickStyle>

namespace vedovozi::test {

inline QString useClientLook() {
  qputenv("QT_QUICK_CONTROLS_MATERIAL_VARIANT", "Dense");
  QQuickStyle::setStyle(QStringLiteral("Material"));
  return applySceneGraphChoice();
}

}  // namespace vedovozi::test
