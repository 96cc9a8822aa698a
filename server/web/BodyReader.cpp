#include "server/web/BodyReader.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <exception>
#include <unordered_set>

#include "common/Codepage.h"
#include "server/protocol/Token.h"
#include "server/spool/ReportJob.h"

namespace tarvo::server {
namespace {

// The common ground of the readers: a SAX handler that hands the values a
// reader takes to it and skips, by depth, the nested values it does not.
// `Derived` implements
//   bool OnOpen(bool object);     // an object or array begins
//   bool OnClose();               // the innermost one read ends
//   bool OnScalar(std::string v); // a plain value, as text
// and answers each with true to go on, Fail() or Stop(). From OnOpen it
// may call Skip() to pass over the value that begins. Key() is the member
// name of the current value. JSON null arrives as `nullText`.
template <typename Derived>
class BodySaxReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BodySaxReader(std::string nullText = {}) : nullText_(std::move(nullText)) {}

  bool failed = false;  // the body is not what the reader takes
  bool done = false;    // the reader reached the end of what it reads

  bool null() override { return Scalar(nullText_); }
  bool boolean(bool v) override { return Scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& raw) override { return Scalar(raw); }
  bool string(string_t& v) override { return Scalar(std::move(v)); }
  bool binary(binary_t&) override { return Fail(); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    if (skip_ == 0) key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return Fail(); }

 protected:
  const std::string& Key() const { return key_; }
  bool Fail() {
    failed = true;
    return false;
  }
  bool Stop() {
    done = true;
    return false;
  }
  bool Skip() {
    skip_ = 1;
    return true;
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
  bool Open(bool object) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    return Self().OnOpen(object);
  }
  bool Close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    return Self().OnClose();
  }
  bool Scalar(std::string value) { return skip_ > 0 || Self().OnScalar(std::move(value)); }

  std::string nullText_;
  std::string key_;
  size_t skip_ = 0;
};

// Feeds `text` to `reader` (a BodySaxReader); raises EBadRequest when the
// parser rejects the text, the reader failed or it did not reach the end
// of what it reads.
template <typename Reader>
void RunBodyReader(Reader& reader, std::string_view text) {
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    throw EBadRequest();
  }
  if (reader.failed || !reader.done) throw EBadRequest();
}

// The reader of every body that carries statements, and of one root member.
class TStatementBodyReader : public BodySaxReader<TStatementBodyReader> {
 public:
  enum class Mode {
    Statement,     // root "sql" and "params"; the end of "params" ends the reading
    Invoke,        // root "method" (into Sql) and "params" with upper-cased names, likewise
    QueryBatch,    // the first root "statements"; its end ends the reading
    ExecuteBatch,  // every root "statements", the whole root object
    Member,        // the value of the root member named at construction
  };

  explicit TStatementBodyReader(Mode mode, std::string_view member = {});

  TRequestStatement single;              // Statement, Invoke
  std::vector<TRequestStatement> batch;  // QueryBatch, ExecuteBatch
  std::string memberValue;               // Member
  bool memberFound = false;

  bool OnOpen(bool object);
  bool OnClose();
  bool OnScalar(std::string value);

 private:
  enum class At {
    Start,       // before the root value
    Root,        // in the root object
    Params,      // in a "params" object
    Statements,  // in a "statements" array
    Element,     // in one statement object of a batch
  };

  bool Batch() const { return mode_ == Mode::QueryBatch || mode_ == Mode::ExecuteBatch; }
  // The root member holding the single statement's text.
  bool IsTextKey() const;
  TRequestStatement& Current() { return Batch() ? batch.back() : single; }
  bool Enter(At next);
  bool Leave();

  Mode mode_;
  std::string member_;
  At at_ = At::Start;
  std::vector<At> stack_;
  std::unordered_set<std::string> names_;
};

TStatementBodyReader::TStatementBodyReader(Mode mode, std::string_view member) : mode_(mode), member_(member) {}

bool TStatementBodyReader::IsTextKey() const {
  return (mode_ == Mode::Statement && Key() == "sql") || (mode_ == Mode::Invoke && Key() == "method");
}

bool TStatementBodyReader::Enter(At next) {
  stack_.push_back(at_);
  at_ = next;
  return true;
}

bool TStatementBodyReader::Leave() {
  at_ = stack_.back();
  stack_.pop_back();
  return true;
}

bool TStatementBodyReader::OnOpen(bool object) {
  switch (at_) {
    case At::Start:
      if (!object) return Fail();  // the root must be an object
      at_ = At::Root;
      return true;
    case At::Root:
      if (Batch()) {
        if (Key() == "statements") return object ? Fail() : Enter(At::Statements);
      } else if (mode_ == Mode::Member) {
        if (Key() == member_) return Fail();
      } else {
        if (Key() == "params") {
          if (!object) return Fail();
          names_.clear();
          return Enter(At::Params);
        }
        if (IsTextKey()) return Fail();
      }
      return Skip();
    case At::Statements:
      if (!object) return Fail();  // statements are objects
      batch.emplace_back();
      names_.clear();
      return Enter(At::Element);
    case At::Element:
      if (Key() == "params") return object ? Enter(At::Params) : Fail();
      if (Key() == "sql") return Fail();
      return Skip();
    case At::Params:
      return Fail();  // a parameter value must be a plain value
  }
  return Fail();
}

bool TStatementBodyReader::OnClose() {
  switch (at_) {
    case At::Root:
      return Stop();
    case At::Params:
      Leave();
      return at_ == At::Root ? Stop() : true;  // a single statement's "params" ends the reading
    case At::Element:
      return Leave();
    case At::Statements:
      return mode_ == Mode::QueryBatch ? Stop() : Leave();
    default:
      return Fail();
  }
}

bool TStatementBodyReader::OnScalar(std::string value) {
  switch (at_) {
    case At::Start:
    case At::Statements:
      return Fail();
    case At::Root:
      if (Batch()) {
        if (Key() == "statements") return Fail();
      } else if (mode_ == Mode::Member) {
        if (Key() == member_) {
          memberValue = std::move(value);
          memberFound = true;
        }
      } else {
        if (IsTextKey()) single.Sql = std::move(value);
        if (Key() == "params") return Fail();
      }
      return true;
    case At::Element:
      if (Key() == "sql") batch.back().Sql = std::move(value);
      if (Key() == "params") return Fail();
      return true;
    case At::Params: {
      std::string name = mode_ == Mode::Invoke ? UpperText(Key()) : Key();
      if (!names_.insert(name).second) return Fail();  // name repeated
      Current().Params.emplace_back(std::move(name), std::move(value));
      return true;
    }
  }
  return Fail();
}

std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Walks the root object's members in order; skips nested values it does
// not read; stops at the end of "params".
class ReportBodyReader : public BodySaxReader<ReportBodyReader> {
 public:
  ReportBodyReader() : BodySaxReader("null") {}

  TReportJob job;

  bool OnOpen(bool object) {
    switch (at_) {
      case At::Start:
        if (!object) return Fail();
        at_ = At::Root;
        return true;
      case At::Root:
        if (Key() == "params") {
          if (!object) return Fail();
          at_ = At::Params;
          return true;
        }
        return Skip();  // a nested value of another member: not read
      case At::Params:
        return Fail();  // parameter values are plain values
    }
    return Fail();
  }

  bool OnClose() { return Stop(); }  // the end of "params" or of the root object

  bool OnScalar(std::string value) {
    const std::string& key = Key();
    switch (at_) {
      case At::Start:
        return Fail();
      case At::Root:
        if (key == "bereich") {
          job.Bereich = Upper(std::move(value));
        } else if (key == "art") {
          job.Art = Upper(std::move(value));
        } else if (key == "name") {
          job.Name = Upper(std::move(value));
        } else if (key == "format") {
          job.Format = Lower(std::move(value));
        } else if (key == "id") {
          job.Nr = DecryptValue(value);
        } else if (key == "params") {
          return Fail();
        }
        return true;
      case At::Params:
        if (!names_.insert(key).second) return Fail();
        if (key == "nr") {
          if (job.Nr.empty()) job.Nr = std::move(value);
        } else {
          job.Params.emplace_back(key, std::move(value));
        }
        return true;
    }
    return Fail();
  }

 private:
  enum class At { Start, Root, Params };

  At at_ = At::Start;
  std::unordered_set<std::string> names_;
};

}  // namespace

std::string PayloadToText(std::string_view payload) {
  if (payload.size() >= 3 && std::memcmp(payload.data(), "\xEF\xBB\xBF", 3) == 0) payload.remove_prefix(3);
  return ToValidUtf8(payload);
}

TRequestStatement ReadStatementBody(std::string_view text) {
  TStatementBodyReader reader(TStatementBodyReader::Mode::Statement);
  RunBodyReader(reader, text);
  return std::move(reader.single);
}

std::vector<TRequestStatement> ReadBatchBody(std::string_view text) {
  TStatementBodyReader reader(TStatementBodyReader::Mode::QueryBatch);
  RunBodyReader(reader, text);
  return std::move(reader.batch);
}

std::string ReadRootMember(std::string_view text, std::string_view name, bool* found) {
  TStatementBodyReader reader(TStatementBodyReader::Mode::Member, name);
  RunBodyReader(reader, text);
  if (found) *found = reader.memberFound;
  return std::move(reader.memberValue);
}

std::string UpperText(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 32);
    } else if (c == 0xC3 && i + 1 < out.size()) {
      // U+00E0..U+00FE without U+00F7 (division sign): minus 0x20.
      const auto d = static_cast<unsigned char>(out[i + 1]);
      if (d >= 0xA0 && d <= 0xBE && d != 0xB7) out[i + 1] = static_cast<char>(d - 0x20);
      ++i;
    }
  }
  return out;
}

std::vector<TRequestStatement> ReadExecuteBatchBody(std::string_view text) {
  TStatementBodyReader reader(TStatementBodyReader::Mode::ExecuteBatch);
  RunBodyReader(reader, text);
  return std::move(reader.batch);
}

TRequestStatement ReadInvokeBody(std::string_view text) {
  TStatementBodyReader reader(TStatementBodyReader::Mode::Invoke);
  RunBodyReader(reader, text);
  return std::move(reader.single);
}

TReportJob ReadReportBody(std::string_view text) {
  ReportBodyReader reader;
  RunBodyReader(reader, text);
  return std::move(reader.job);
}

}  // namespace tarvo::server
