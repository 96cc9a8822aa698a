#include "report/engine/TextMeasure.h"

#include <gtest/gtest.h>

#include <QFontInfo>

namespace tarvo::report {
namespace {

// Every face the engine draws with is installed and found under its own
// name: text must not take another face's room on another machine.
TEST(InstalledFace, NamedFacesResolveToTheInstalledFonts) {
  EnsureGuiApplication();
  const struct {
    const char* asked;
    const char* drawn;
  } cases[] = {
      {"DejaVu Sans", "DejaVu Sans"},
      {"Arial", "Liberation Sans"},
      {"ARIAL", "Liberation Sans"},
      {"Helvetica", "Liberation Sans"},
      {"Times New Roman", "Liberation Serif"},
      {"Courier New", "Liberation Mono"},
      {"Liberation Sans", "Liberation Sans"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstalledFace(c.asked), c.drawn) << c.asked;
    TextFont f;
    f.family = c.asked;
    EXPECT_EQ(QFontInfo(MakeFont(f)).family().toStdString(), c.drawn) << c.asked;
  }
}

}  // namespace
}  // namespace tarvo::report
