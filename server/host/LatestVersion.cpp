/*
 * Takes data → tarvoserver → latest_version from the update answer with nlohmann's SAX parser
 * instead of building a whole document. The reader keeps one stack level for each open object or
 * array, holding the last key seen in an object, and every scalar event compares that stack with
 * the three names. Each handler returns true, so parsing always runs to the end and a later match
 * overwrites `value`.
 */
#include "server/host/LatestVersion.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

#include "server/host/UpdateError.h"

namespace tarvo::server {
namespace {

// Reads data → tarvoserver → latest_version in document order; a later
// latest_version in the same object replaces an earlier one. Member names
// are compared exactly. Values other than strings and numbers count as
// empty.
class LatestVersionReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string value;

  bool null() override { return Scalar(""); }
  bool boolean(bool) override { return Scalar(""); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v)); }
  // Uses the number's text as written in the answer, so "2.10" stays "2.10".
  bool number_float(number_float_t, const string_t& text) override { return Scalar(text); }
  bool string(string_t& v) override { return Scalar(v); }
  bool binary(binary_t&) override { return Scalar(""); }
  bool start_object(std::size_t) override {
    stack_.push_back({true, {}});
    return true;
  }
  bool key(string_t& k) override {
    stack_.back().key = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back({false, {}});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Throwing here replaces the parser's false return, so text that is not JSON always ends in
  // EUpdateAnswerUnreadable.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw EUpdateAnswerUnreadable(e.what());
  }

 private:
  struct Level {
    bool object;
    std::string key;
  };
  bool Scalar(const std::string& text) {
    static const char* const path[] = {"data", "tarvoserver", "latest_version"};
    // Only a value exactly three levels deep can match:
    // {"data":{"tarvoserver":{"latest_version":"2.1"}}} gives three object levels with keys data,
    // tarvoserver and latest_version, so `value` becomes "2.1".
    if (stack_.size() != 3) return true;
    for (size_t i = 0; i < 3; ++i)
      if (!stack_[i].object || stack_[i].key != path[i]) return true;
    value = text;
    return true;
  }
  std::vector<Level> stack_;
};

}  // namespace

std::string ReadLatestVersion(std::string_view body) {
  LatestVersionReader reader;
  nlohmann::json::sax_parse(body, &reader);
  return reader.value;
}

}  // namespace tarvo::server
