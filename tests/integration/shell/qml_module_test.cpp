// The QML module linked into the library: its files are importable and its C++ types registered.
#include <gtest/gtest.h>

#include "app/shell/qml_module.h"
#include "app/widgets/flag_images.h"

#include <QColor>
#include <QFontDatabase>
#include <QFileInfo>

#include <QQmlComponent>
#include <QQmlEngine>

namespace vedovozi {
namespace {

// Compiles an inline QML document. Main is instantiated, while Navigator and Notices serve only as
// property types and stay null. An unresolved import or type makes create() return null, and
// errorString() then gives the reason.
TEST(QmlModule, ImportsTheModuleAndItsTypes) {
  QQmlEngine engine;
  // Registration comes before setData(), which compiles the text and resolves its import.
  registerQmlModule(&engine);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport VedovOZI\nItem { property var m: Main {}\n property Navigator nav: null\n "
      "property Notices notices: null }",
      QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
}

// The icon font comes from the assets beside the library, not from a font installed on the machine.
TEST(QmlModule, LoadsTheBundledIconFont) {
  // The existence check comes first and is fatal, so a missing asset is told apart from a font
  // that fails to load.
  ASSERT_TRUE(QFileInfo::exists(bundledIconFontPath())) << bundledIconFontPath().toStdString();
  EXPECT_TRUE(loadBundledFonts());
  EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Material Icons")));
}

// Reads the module's values back through properties of the root item, since Theme and Icons are
// reachable only from QML here.
TEST(QmlModule, ThemeIconsAndFlagViewResolve) {
  QQmlEngine engine;
  registerQmlModule(&engine);
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport VedovOZI\nItem {\n"
      " property color primary: Theme.primary\n property string glyph: Icons.dashboard\n"
      " property var flag: FlagView { flag: \"\U0001F1E9\U0001F1EA\" }\n"
      " property var text: FlagView { flag: \"\U0001F517\" } }",
      QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  EXPECT_EQ(object->property("primary").value<QColor>(), QColor(QStringLiteral("#4F46E5")));
  EXPECT_EQ(object->property("glyph").toString(), QString(QChar(0xe871)));
  auto* flag = object->property("flag").value<QObject*>();
  auto* text = object->property("text").value<QObject*>();
  ASSERT_TRUE(flag && text);
  // The first view holds the indicators D and E, which give "de" and its image. The second holds a
  // single link symbol, so no image is shown.
  EXPECT_TRUE(flag->property("showsImage").toBool());
  EXPECT_FALSE(text->property("showsImage").toBool());
}

// Each indicator stands for a letter counted from U+1F1E6 for A: U+1F1E9 is three further, so D,
// and U+1F1EA is E, giving "de". Exactly two indicators are required.
TEST(FlagImages, RegionalIndicatorPairsMapToBundledImages) {
  struct Case {
    QString flag;
    QString code;
    bool image;
  };
  const QString de = QString::fromUcs4(U"\U0001F1E9\U0001F1EA");
  const Case cases[] = {
      {de, QStringLiteral("de"), true},
      {QString::fromUcs4(U"\U0001F1FA\U0001F1F8"), QStringLiteral("us"), true},
      {QString::fromUcs4(U"\U0001F1EC\U0001F1E7"), QStringLiteral("gb"), true},
      // A pair that is no country: decoded, but there is no image for it.
      {QString::fromUcs4(U"\U0001F1FD\U0001F1FD"), QStringLiteral("xx"), false},
      {QString::fromUcs4(U"\U0001F517"), QString(), false},             // link symbol
      {QString::fromUcs4(U"\U0001F30D"), QString(), false},             // globe
      {QStringLiteral("DE"), QString(), false},                            // plain letters
      {QString::fromUcs4(U"\U0001F1E9"), QString(), false},             // one indicator
      {de + QString::fromUcs4(U"\U0001F1EA"), QString(), false},        // three
      {QString(), QString(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.toStdString());
    // Code and image are checked apart because "xx" decodes without having an image.
    EXPECT_EQ(FlagImages::isoCode(c.flag), c.code);
    EXPECT_EQ(!FlagImages::imageUrl(c.flag).isEmpty(), c.image);
  }
}

}  // namespace
}  // namespace vedovozi
