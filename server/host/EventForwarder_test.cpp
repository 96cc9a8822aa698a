// The submission address and the listener's form of the configured names.
#include "server/host/EventForwarder.h"

#include <gtest/gtest.h>

namespace tarvo::server {
namespace {

TEST(EventSubmissionUrl, KeepsWhatTheRequestLineCarriesAndEncodesTheRest) {
  struct Case {
    const char* mandant;
    const char* name;
    const char* tail;  // after ".../interbase-event/"
  };
  const Case cases[] = {
      {"M1", "CHANGELOG", "M1?event=CHANGELOG&count=2"},
      // What the platform reads as it is stays as it is.
      {"A&B/c", "a&b=c?%", "A&B/c?event=a&b=c?%&count=2"},
      // A blank, a control character, '#' and umlauts cannot stand there.
      {"M 1", "x\ty", "M%201?event=x%09y&count=2"},
      {"x#y", "n#", "x%23y?event=n%23&count=2"},
      {"M\xC3\xBCller", "\xC3\x84nderung", "M%C3%BCller?event=%C3%84nderung&count=2"},
      {"", "", "?event=&count=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mandant);
    EXPECT_EQ(EventSubmissionUrl("https://p.example", c.mandant, c.name, 2),
              std::string("https://p.example/services/main/platform/tarvoserver/interbase-event/") + c.tail);
  }
}

TEST(EventNameList, SortsIgnoringCaseKeepsTheFirstOfEachNameAndEveryPieceAsTyped) {
  struct Case {
    const char* configured;
    const char* joined;
  };
  const Case cases[] = {
      {"CHANGELOG,FHT_CHANGELOG", "CHANGELOG,FHT_CHANGELOG"},
      {"FHT_CHANGELOG,CHANGELOG", "CHANGELOG,FHT_CHANGELOG"},
      {"CHANGELOG,CHANGELOG", "CHANGELOG"},
      {"changelog,CHANGELOG,b", "b,changelog"},
      // A blank after a comma belongs to the name; an empty piece is a name.
      {"B, A", " A,B"},
      {"A,,B,", ",A,B"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(JoinEventNames(EventNameList(c.configured)), c.joined);
  }

  std::string many;
  for (int i = 999; i >= 0; --i) many += "EV" + std::to_string(i) + (i % 3 ? "," : ",ev" + std::to_string(i) + ",");
  many.pop_back();  // the last comma
  const auto names = EventNameList(many);
  ASSERT_EQ(names.size(), 1000u);
  EXPECT_EQ(names.front(), "EV0");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
}  // namespace tarvo::server
