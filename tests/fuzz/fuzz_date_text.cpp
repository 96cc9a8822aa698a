// libFuzzer target: the hand-typed date normaliser takes any text without
// crashing; it gives a date text or refuses with EDatabaseError, and a text
// it gave is read again as itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/DateTime.h"
#include "common/FormatSettings.h"
#include "common/DatabaseError.h"
#include "common/NormalizeDateText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const tarvo::FormatSettings settings = tarvo::FormatSettings::German();
  tarvo::DateTime today;
  today.year = 2026;
  today.month = 2;
  today.day = 28;
  std::string date;
  try {
    date = tarvo::db::NormalizeDateText(text, settings, today);
  } catch (const tarvo::db::EDatabaseError&) {
    return 0;
  }
  try {
    if (tarvo::db::NormalizeDateText(date, settings, today) != date) std::abort();
  } catch (const tarvo::db::EDatabaseError&) {
    std::abort();
  }
  return 0;
}
