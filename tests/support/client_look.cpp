#include "tests/support/client_look.h"

#include "app/shell/scene_graph.h"

#include <QQuickStyle>

namespace vedovozi::test {

QString useClientLook() {
  qputenv("QT_QUICK_CONTROLS_MATERIAL_VARIANT", "Dense");
  QQuickStyle::setStyle(QStringLiteral("Material"));
  return applySceneGraphChoice();
}

}  // namespace vedovozi::test
