// JSON as the Bridge server speaks it: a compact writer with exactly the
// escaping the web platform expects, and the statement both sides of a
// request talk about. The readers of request bodies are in
// server/web/BodyReader.h.
//
// Threads: no shared state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::server {

// Appends `text` (UTF-8) as a JSON string: '"' and '\' escaped with a
// backslash; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r;
// other control characters and U+0085, U+2028, U+2029 as \uXXXX; "/" and
// all other characters as they are. Invalid UTF-8 bytes become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// The letter of JSON's short escape of a control character: 'b', 't', 'n',
// 'f', 'r' for U+0008, U+0009, U+000A, U+000C, U+000D; 0 for any other.
constexpr char JsonEscapeLetter(unsigned char c) {
  switch (c) {
    case 0x08:
      return 'b';
    case 0x09:
      return 't';
    case 0x0A:
      return 'n';
    case 0x0C:
      return 'f';
    case 0x0D:
      return 'r';
    default:
      return 0;
  }
}

// Compact JSON into a string the caller owns; no blanks, no line breaks.
// The caller keeps the nesting right; the writer only places commas.
class TJsonWriter {
 public:
  explicit TJsonWriter(std::string& out) : out_(out) {}
  void BeginObject() {
    Sep();
    out_.push_back('{');
    comma_ = false;
  }
  void EndObject() {
    out_.push_back('}');
    comma_ = true;
  }
  void BeginArray() {
    Sep();
    out_.push_back('[');
    comma_ = false;
  }
  void EndArray() {
    out_.push_back(']');
    comma_ = true;
  }
  void Key(std::string_view name) {
    Sep();
    AppendJsonString(out_, name);
    out_.push_back(':');
    comma_ = false;
  }
  void String(std::string_view value) {
    Sep();
    AppendJsonString(out_, value);
    comma_ = true;
  }
  void Member(std::string_view name, std::string_view value) {
    Key(name);
    String(value);
  }
  std::string& Out() { return out_; }

 private:
  void Sep() {
    if (comma_) out_.push_back(',');
  }
  std::string& out_;
  bool comma_ = false;
};

// One statement of a request body: its SQL and its parameters (name as
// sent -> value text), each name at most once.
struct TRequestStatement {
  std::string Sql;
  std::vector<std::pair<std::string, std::string>> Params;
};

}  // namespace tarvo::server
