// The main of the GUI test programs: the offscreen platform (no display
// needed), one QApplication for all cases, the form framework's set-up, then
// GoogleTest.
#include <gtest/gtest.h>

#include <QApplication>

#include "forms/uBase.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InitForms();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
