// The reference for the start-up figures: a bare Qt Quick window (one rectangle and one text),
// drawn with the same scene-graph choice as the client, reporting its first frame the way the host
// program does (the "host: ..." trace lines on standard error). bench_startup --program runs it.
#include "app/shell/scene_graph.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  vedovozi::applySceneGraphChoice();

  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("Bare.qml"));
  QFile qml(file);
  if (!qml.open(QIODevice::WriteOnly)) return 1;
  qml.write("import QtQuick\nRectangle { color: \"white\"\n Text { anchors.centerIn: parent; text: \"VedovOZI\" } }\n");
  qml.close();

  QQuickView view;
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(1280, 720);
  view.setSource(QUrl::fromLocalFile(file));
  bool first = true;
  QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&first] {
    if (!first) return;
    first = false;
    std::fprintf(stderr, "host: first frame drawn\n");
  }, Qt::QueuedConnection);
  view.show();
  std::fprintf(stderr, "host: window shown at first frame\n");
  return app.exec();
}
