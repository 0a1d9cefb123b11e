// GoogleTest main with a Qt application object and an isolated environment.
#include <gtest/gtest.h>

#include "tests/support/test_env.h"

#ifdef VEDOVOZI_TEST_GUI
#include <QApplication>
#else
#include <QCoreApplication>
#endif

int main(int argc, char** argv) {
  vedovozi::test::isolateProcess();
#ifdef VEDOVOZI_TEST_GUI
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
