/*
 * Checks the route table entries of the write, invoke and older actions, and the rule
 * WriteBindingOf uses to bind a parameter value.
 */
#include <gtest/gtest.h>

#include "server/web/Routes.h"
#include "server/web/WebWrite.h"

namespace tarvo::server {
namespace {

TEST(WriteActionsTest, RoutesOfTheWriteInvokeAndLegacyActions) {
  struct Case {
    const char* method;
    const char* path;
    const char* action;  // nullptr: none
  };
  // Each route allows its own methods: execute and executebatch only POST, executestream POST and
  // PUT, invoke GET and POST. A trailing slash or a longer path finds nothing.
  const Case cases[] = {
      {"POST", "/v2/execute", "V2ExecuteHandler"},
      {"GET", "/v2/execute", nullptr},
      {"POST", "/V2/ExecuteBatch", "V2ExecuteBatchHandler"},
      {"PUT", "/v2/executebatch", nullptr},
      {"POST", "/v2/executestream", "V2ExecuteStreamHandler"},
      {"PUT", "/v2/executestream", "V2ExecuteStreamHandler"},
      {"GET", "/v2/invoke", "V2InvokeHandler"},
      {"POST", "/v2/invoke", "V2InvokeHandler"},
      {"GET", "/execute", "ExecuteHandler"},
      {"POST", "/EXECUTE", "ExecuteHandler"},
      {"DELETE", "/settings", "SettingsHandler"},
      {"POST", "/updateblob", "UpdateBlobHandler"},
      {"POST", "/v2/execute/", nullptr},
      {"POST", "/execute2", nullptr},
  };
  for (const auto& c : cases) {
    const auto* a = FindRoute(c.method, c.path);
    if (c.action) {
      ASSERT_NE(a, nullptr) << c.method << " " << c.path;
      EXPECT_STREQ(a->Name, c.action);
    } else {
      EXPECT_EQ(a, nullptr) << c.method << " " << c.path;
    }
  }
}

TEST(WriteBodyTest, WriteBindingRule) {
  struct Case {
    const char* value;
    WriteBinding binding;
  };
  // DateTime only for the exact "YYYY-MM-DDTHH:MM:SS" shape naming a real date: 2024-02-29 is one,
  // while 2023-02-29 and month 13 are not. A zone letter or a blank separator makes Text. Null is
  // only "null" or "NULL" exactly; anything else, the empty text too, is Text.
  const Case cases[] = {
      {"2024-03-05T00:00:00", WriteBinding::DateTime},
      {"2024-02-29T23:59:59", WriteBinding::DateTime},
      {"2024-03-05T00:00:00Z", WriteBinding::Text},
      {"2024-03-05 00:00:00", WriteBinding::Text},
      {"2023-02-29T00:00:00", WriteBinding::Text},  // the shape, but no date
      {"2024-13-05T14:07:09", WriteBinding::Text},
      {"null", WriteBinding::Null},
      {"NULL", WriteBinding::Null},
      {"Null", WriteBinding::Text},
      {" null", WriteBinding::Text},
      {"", WriteBinding::Text},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteBindingOf(c.value), c.binding) << c.value;
}

}  // namespace
}  // namespace tarvo::server
