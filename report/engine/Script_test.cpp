#include "report/engine/Script.h"

#include <gtest/gtest.h>

namespace tarvo::report {
namespace {

class OneRow : public IFieldSource {
 public:
  Value Field(const std::string& upper) const override {
    if (upper == "NAME") return Value("Müller");
    if (upper == "BETRAG") return Value(12.5);
    if (upper == "DATUM") return Value(DateTime{2024, 2, 29, 10, 15, 0, 0});
    throw std::runtime_error("Feld " + upper + " fehlt");
  }
  bool Eof() const override { return false; }
  int RecNo() const override { return 1; }
};

TEST(ScriptEngine, DataSetFieldsVariablesAndRegisteredFunctions) {
  FormatSettings fs = FormatSettings::German();
  FunctionRegistry reg;
  std::vector<Value> seen;
  reg.Add({"Verdoppeln", "function Verdoppeln(x: Extended): Extended", "TARVO-Funktionen", "doppelt",
           [&](const std::vector<Value>& a) {
             seen = a;
             return Value(a.at(0).ToNumber() * 2);
           }});
  ScriptEngine s(fs, &reg);
  OneRow row;
  s.BindDataSet("Buchung", &row);
  s.SetGlobal("PARAMS", Value("NR=1\r"));

  EXPECT_EQ(s.Eval("Buchung.NAME"), Value("Müller"));
  EXPECT_EQ(s.Eval("buchung.name"), Value("Müller"));  // names in any case
  EXPECT_EQ(s.Eval("Buchung[\"betrag\"] * 2"), Value(25.0));
  EXPECT_EQ(s.Eval("PARAMS"), Value("NR=1\r"));
  // Registered functions are found by their upper-case name.
  EXPECT_EQ(s.Eval("VERDOPPELN(4)"), Value(8.0));
  EXPECT_EQ(s.Eval("verdoppeln(Buchung.BETRAG)"), Value(25.0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Value(12.5));
  // Date-times travel as date-times and print in the locale's form.
  EXPECT_EQ(s.Eval("Buchung.DATUM"), Value(DateTime{2024, 2, 29, 10, 15, 0, 0}));
  EXPECT_EQ(s.Eval("tostring(Buchung.DATUM)"), Value("29.02.2024 10:15:00"));
  EXPECT_EQ(s.Eval("Buchung.DATUM.year"), Value(int64_t{2024}));
}

TEST(ScriptEngine, AFunctionNamedWithoutParenthesesIsCalled) {
  FormatSettings fs = FormatSettings::German();
  FunctionRegistry reg;
  reg.Add({"EU", "function EU: String", "TARVO-Funktionen", "Euro",
           [](const std::vector<Value>& a) { return Value(a.empty() ? "€" : "Argumente!"); }});
  ScriptEngine s(fs, &reg);
  s.Run("function Gruss() return 'Hallo' end", "Script");
  EXPECT_EQ(s.Eval("EU"), Value("€"));
  EXPECT_EQ(s.Eval("eu"), Value("€"));
  EXPECT_EQ(s.Eval("Gruss"), Value("Hallo"));
  EXPECT_EQ(s.Eval("EU()"), Value("€"));
  // A function that needs arguments fails with Lua's message, not "function: 0x...".
  EXPECT_THROW(s.Eval("string.upper"), EScriptError);
}

TEST(ScriptEngine, ErrorsBecomeExceptionsWithLuasMessage) {
  FormatSettings fs = FormatSettings::German();
  FunctionRegistry reg;
  reg.Add({"BOOM", "", "", "", [](const std::vector<Value>&) -> Value { throw std::runtime_error("kaputt"); }});
  ScriptEngine s(fs, &reg);
  OneRow row;
  s.BindDataSet("B", &row);
  const struct {
    const char* code;
    const char* part;
  } cases[] = {
      {"x = = 1", "Script:1:"},
      {"local t = nil; return t.x", "nil"},
      {"error('selbst gemacht')", "selbst gemacht"},
      {"return BOOM()", "kaputt"},
      {"return B.FEHLT", "Feld FEHLT fehlt"},
      {"return io.open('/etc/passwd')", "io"},
      {"return os.execute('true')", "os"},
  };
  for (const auto& c : cases) {
    try {
      s.Run(c.code, "Script");
      ADD_FAILURE() << "no error: " << c.code;
    } catch (const EScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(c.part), std::string::npos) << c.code << " -> " << e.what();
    }
  }
  EXPECT_THROW(s.Eval("1 +"), EScriptError);
  // The state stays usable after errors.
  EXPECT_EQ(s.Eval("1 + 1"), Value(int64_t{2}));
}

// The time limit reaches Lua code at once, whatever the instruction count,
// and library calls that allocate; the state stays usable with a new limit.
TEST(ScriptEngine, ScriptsRunIntoTheTimeLimit) {
  FormatSettings fs = FormatSettings::German();
  const char* const scripts[] = {
      "while true do end",
      "local t = {} while true do t[#t % 100 + 1] = {} end",
      "local s = '' while true do s = string.rep('ab', 1000) .. s:sub(1, 100000) end",
      "table.sort({3, 2, 1}, function(a, b) while true do end end)",
  };
  for (const char* script : scripts) {
    ScriptEngine s(fs, nullptr);
    s.SetTimeLimit(std::chrono::milliseconds(100));
    try {
      s.Run(script, "Script");
      ADD_FAILURE() << "no error: " << script;
    } catch (const EScriptError& e) {
      EXPECT_NE(std::string(e.what()).find("Skriptlaufzeit überschritten (100 ms)"), std::string::npos)
          << script << ": " << e.what();
    }
    // The engine's own calls outside scripts still work after the limit.
    s.SetGlobal("Text", Value(std::string(100000, 'x')));
    s.SetTimeLimit(std::chrono::seconds(10));
    EXPECT_EQ(s.Eval("1 + 1"), Value(int64_t{2})) << script;
    EXPECT_EQ(s.Eval("#Text"), Value(int64_t{100000})) << script;
  }
}

// A library call that runs neither Lua code nor allocates cannot be
// interrupted; the watchdog ends the worker with the reason instead of
// leaving it running.
TEST(ScriptEngineDeathTest, AStuckLibraryCallEndsTheProcessWithItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FormatSettings fs = FormatSettings::German();
        ScriptEngine s(fs, nullptr);
        s.SetTimeLimit(std::chrono::milliseconds(200));
        s.Run("return string.rep('a', 3000):find('.-.-.-.-b')", "Script");
        std::fprintf(stderr, "returned\n");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "Skriptlaufzeit überschritten \\(200 ms\\): eine Bibliotheksfunktion");
}

TEST(ScriptEngine, MemoryIsCappedPerState) {
  FormatSettings fs = FormatSettings::German();
  ScriptEngine s(fs, nullptr);
  s.SetMemoryLimit(size_t{32} << 20);
  const char* const scripts[] = {
      "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1000000) .. i end",
      "return string.rep('x', 1 << 30)",
      "local t = {} for i = 1, 1e9 do t[i] = i end",
  };
  for (const char* script : scripts) {
    try {
      s.Run(script, "Script");
      ADD_FAILURE() << "no error: " << script;
    } catch (const EScriptError& e) {
      EXPECT_EQ(std::string(e.what()), "Skriptspeicher überschritten (höchstens 32 MiB)") << script;
    }
    EXPECT_LE(s.MemoryInUse(), size_t{32} << 20);
    // The garbage is collected; the state goes on within its cap.
    EXPECT_EQ(s.Eval("#string.rep('y', 1000000)"), Value(int64_t{1000000})) << script;
  }
  // The engine's own calls are not refused, whatever the scripts hold.
  s.SetGlobal("Gross", Value(std::string(size_t{40} << 20, 'g')));
  EXPECT_EQ(s.GetGlobal("Gross").Text().size(), size_t{40} << 20);
  EXPECT_THROW(s.Run("Gross = Gross .. 'x'", "Script"), EScriptError);
  // Another state has a cap of its own.
  ScriptEngine other(fs, nullptr);
  EXPECT_EQ(other.Eval("#string.rep('z', 100 << 20)"), Value(int64_t{100 << 20}));
}

TEST(ScriptEngine, CancelSetsTheFlag) {
  FormatSettings fs = FormatSettings::German();
  ScriptEngine s(fs, nullptr);
  EXPECT_FALSE(s.Cancelled());
  s.Run("if PARAMS == nil then Cancel() end", "Script");
  EXPECT_TRUE(s.Cancelled());
}

}  // namespace
}  // namespace tarvo::report
