/*
 * Builds the legacy JSON answers for SQL run on the web module's attached database. AttachDatabase
 * must come first, because ReadSql and ExecuteSql raise logic_error without TmpQuery. ReadSql runs
 * TmpQuery and hands it to QueryToJson. QueryToJson walks the rows and escapes each value twice:
 * EscapeJsonText, then AppendLegacyJsonString. Blob columns of raw bytes pass through
 * RtfBlobToText first. ExecuteSql runs one statement in a transaction and turns any failure into
 * the status JSON.
 */
#include "server/web/DataModul.h"

#include "common/Codepage.h"
#include "server/protocol/JSONSupport.h"
#include "server/web/RowFormat.h"
#include "server/web/WebText.h"

namespace tarvo::server {
namespace {

constexpr const char* kAdressenSql =
    "SELECT ADR.KENNZIFFER, ADR.ORT, ADR.PLZ, ADR.NAME1, ADR.NAME2, ADR.NAME3, ADR.STRASSE, ADR.HINWEIS, "
    "ADR.GRUPPE, ADR.GESPERRT, ADR.GEBURTSTAG, ADR.LAND FROM ADRESSEN ADR";

}  // namespace

std::string EscapeJsonText(std::string_view text) {
  // One pass. It gives the same text as replacing backslash, "/", LF, CR,
  // BS, TAB and FF one after another, because no replacement produces a
  // character that a later one replaces. Other control characters become
  // blanks. Runs of plain characters are copied whole.
  std::string out;
  // An eighth extra is room for escapes; longer output still works, it just reallocates.
  out.reserve(text.size() + text.size() / 8);
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Through the unsigned cast, bytes of 0x80 and above, such as UTF-8 sequences, stay in the
    // plain run.
    if (c >= 0x20 && c != '\\' && c != '/') continue;
    // The plain run is copied before each escape. Example "a/b": at i=1, "a" is copied, then "\/"
    // is added and plain becomes 2; after the loop, "b" is copied, giving a\/b.
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (c == '\\' || c == '/') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (const char letter = JsonEscapeLetter(c)) {
      out.push_back('\\');
      out.push_back(letter);
    } else {
      out.push_back(' ');
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  return out;
}

void AppendLegacyJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  // Example: the first stage's a\/b becomes "a\\\/b". Column names skip the first stage, so any
  // control character in them without a letter is copied as it is.
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '/') {
      out.push_back('\\');
      out.push_back(c);
    } else if (const char letter = JsonEscapeLetter(static_cast<unsigned char>(c))) {
      out.push_back('\\');
      out.push_back(letter);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

std::string QueryToJson(db::TIBRQuery& query, const std::function<std::string(const std::string&)>& rtfBlobToText) {
  if (!query.Active()) query.Open();
  const int n = query.FieldCount();
  std::vector<std::string> names;
  std::vector<bool> rawBlob;
  names.reserve(n);
  for (int i = 0; i < n; ++i) {
    names.push_back(LowerColumnName(query.FieldName(i)));
    // The blob kind is worked out once per column, not once per row.
    rawBlob.push_back(query.Kind(i) == db::FieldKind::BinaryBlob);
  }
  std::string out = "{\"query\":[";
  bool firstRow = true;
  while (!query.Eof()) {
    if (!firstRow) out.push_back(',');
    firstRow = false;
    out.push_back('{');
    for (int i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      AppendLegacyJsonString(out, names[i]);
      out.push_back(':');
      std::string text;
      // A NULL and an empty string give the same "".
      if (!query.IsNull(i)) text = rawBlob[i] ? rtfBlobToText(query.AsBytes(i)) : query.AsText(i);
      AppendLegacyJsonString(out, EscapeJsonText(text));
    }
    out.push_back('}');
    // The query is left at Eof and open; the caller closes it.
    query.Next();
  }
  out += "]}";
  return out;
}

TDatamod::TDatamod(std::function<std::string(const std::string&)> parseRtf) : parseRtf_(std::move(parseRtf)) {}

TDatamod::~TDatamod() = default;

void TDatamod::AttachDatabase(db::TIBRDATABASE& database) {
  // The old database's queries are dropped before the pointer moves; new ones are made below.
  if (Fdatenbank != &database) {
    TmpQuery.reset();
    AdressenQuery.reset();
    Fdatenbank = &database;
  }
  if (!database.Connected()) database.Open();
  // Attaching the same database again keeps the queries it already has.
  if (!TmpQuery) TmpQuery = std::make_unique<db::TIBRQuery>(database);
  if (!AdressenQuery) {
    AdressenQuery = std::make_unique<db::TIBRQuery>(database);
    AdressenQuery->SetSQL(kAdressenSql);
  }
}

std::string TDatamod::ReadSql(const std::string& sql) {
  if (!TmpQuery) throw std::logic_error("no database attached");
  // If an earlier QueryToJson raised, the query was left open; closing here comes before SetSQL.
  TmpQuery->Close();
  TmpQuery->SetSQL(sql);
  TmpQuery->Open();
  std::string json = QueryToJson(*TmpQuery, [this](const std::string& b) { return RtfBlobToText(b); });
  TmpQuery->Close();
  return json;
}

std::string TDatamod::ExecuteSql(const std::string& sql) {
  if (!TmpQuery || !Fdatenbank) throw std::logic_error("no database attached");
  Fdatenbank->StartTransaction();
  try {
    TmpQuery->Close();
    TmpQuery->SetSQL(sql);
    TmpQuery->ExecSQL();
    // The commit is skipped when no transaction is running any more.
    if (Fdatenbank->InTransaction()) Fdatenbank->CommitRetaining();
    return "{ \"status\":\"OK\", \"message\":\"\" }";
  } catch (const std::exception& e) {
    // A failed rollback is dropped so that the error JSON for the statement's own failure still
    // goes out.
    try {
      if (Fdatenbank->InTransaction()) Fdatenbank->RollbackRetaining();
    } catch (...) {
    }
    std::string message = e.what();
    // EscapeJsonText leaves '"' alone, so quotes are removed: unknown "X" becomes unknown X.
    std::erase(message, '"');
    return "{ \"status\":\"error\", \"message\":\"" + EscapeJsonText(message) + "\" }";
  }
}

std::string TDatamod::RtfBlobToText(const std::string& bytes) const {
  // Without a parser, the bytes are taken as the text.
  std::string text = parseRtf_ ? parseRtf_(bytes) : bytes;
  // Plain text in the system's code page.
  if (!IsValidUtf8(text)) text = Cp1252ToUtf8(text);
  // One line per paragraph, each followed by CR LF.
  return LinesWithCrLf(text);
}

}  // namespace tarvo::server
