// Runs the tests with a QApplication on Qt's offscreen platform, in UTC and
// the C locale, so that every date reads the same on every machine. The
// build's tools are where the fixtures look for them.
#include <gtest/gtest.h>

#include <QApplication>

#include <clocale>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::setenv("VEXGARD_TEST_TOOLS", TEST_TOOLS, 0);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  QApplication application(argc, argv);
  std::setlocale(LC_ALL, "C.UTF-8");
  return RUN_ALL_TESTS();
}
