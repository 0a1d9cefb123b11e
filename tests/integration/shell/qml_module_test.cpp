// The QML module linked into the library: its files are importable and its C++ types registered.
#include <gtest/gtest.h>

#include "app/shell/qml_module.h"

#include <QQmlComponent>
#include <QQmlEngine>

namespace vedovozi {
namespace {

TEST(QmlModule, ImportsTheModuleAndItsTypes) {
  QQmlEngine engine;
  registerQmlModule(&engine);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport VedovOZI\nItem { property var m: Main {}\n property Navigator nav: null\n "
      "property Notices notices: null }",
      QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
}

}  // namespace
}  // namespace vedovozi
