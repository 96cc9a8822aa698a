/*
 * Runs the commands that main does not build itself: executestream and invoke against encrypted
 * endpoints, and legacy-execute, settings and updateblob against form-encoded legacy ones.
 * RunWriteCommand picks the command by args[0]. Encrypted answers pass through Encrypted and
 * legacy answers through Plain, and both print with Write. SplitParam is also used by main to
 * recognise NAME=VALUE.
 */
#include "tools/tarvoclient_write.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "server/protocol/Envelope.h"
#include "server/protocol/HexText.h"
#include "server/protocol/StatementTokens.h"
#include "server/protocol/TarvoClient.h"
#include "server/protocol/Token.h"

namespace tarvo::tools {
namespace {

using server::TClientResponse;
using server::TRequestStatement;
using server::TTarvoClient;

// SQL [NAME=VALUE ...] from args[first] on.
bool ReadStatement(const std::vector<std::string>& args, size_t first, TRequestStatement& s) {
  // A missing SQL returns false without a message; the caller then prints Usage.
  if (first >= args.size()) return false;
  s.Sql = args[first];
  for (size_t i = first + 1; i < args.size(); ++i) {
    std::string name, value;
    // Unlike main's querybatch parsing, every argument after the SQL must be NAME=VALUE.
    if (!SplitParam(args[i], name, value)) {
      std::fprintf(stderr, "tarvoclient: %s is no NAME=VALUE\n", args[i].c_str());
      return false;
    }
    s.Params.emplace_back(name, value);
  }
  return true;
}

// application/x-www-form-urlencoded; the blank as "+".
std::string FormEncode(const std::string& text) { return server::PercentEncode(text, "-_.*"); }

// Adds a newline only on standard output, never to a file; returns 2 when the flush or the file
// write fails.
int Write(const std::string& bytes, const std::string& outFile) {
  if (outFile.empty() || outFile == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  std::ofstream out(outFile, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 2;
}

// Lists only this file's commands and returns 2, so callers can write "return Usage()".
int Usage() {
  std::fprintf(stderr,
               "  executestream FILE SQL [NAME=VALUE ...]   (FILE's bytes go to the parameter named BYTES; - = stdin)\n"
               "  invoke METHOD [NAME=VALUE ...]            (e.g. invoke Encrypt Value=text)\n"
               "  legacy-execute select|update|insert|delete SQL\n"
               "  settings\n"
               "  updateblob SQL CONTENT                     (SQL with the parameter :content)\n");
  return 2;
}

// The answer of an encrypted endpoint.
int Encrypted(const TTarvoClient& client, const TClientResponse& r, const std::string& outFile) {
  if (r.Status == 200) return Write(client.Decrypt(r.Body), outFile);
  std::fprintf(stderr, "tarvoclient: HTTP %d %s\n", r.Status, r.Reason.c_str());
  // Besides 950 and 951, an octet-stream error body is also taken as encrypted.
  const bool encrypted = r.Status == 950 || r.Status == 951 || r.ContentType == "application/octet-stream";
  std::fprintf(stderr, "%s\n", (encrypted ? client.Decrypt(r.Body) : r.Body).c_str());
  return 1;
}

// The answer of a legacy endpoint, as sent.
int Plain(const TClientResponse& r, const std::string& outFile) {
  // Legacy bodies are shown as received, never decrypted.
  if (r.Status == 200) return Write(r.Body, outFile);
  std::fprintf(stderr, "tarvoclient: HTTP %d %s\n%s\n", r.Status, r.Reason.c_str(), r.Body.c_str());
  return 1;
}

}  // namespace

// The name needs at least one character, and each must be alphanumeric, '_', '$' or a byte of 0x80
// or above. The value is everything after the first '='. Example: "Id=5=6" gives Id and "5=6",
// while "a-b=1" and "=1" give false.
bool SplitParam(const std::string& arg, std::string& name, std::string& value) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    const unsigned char c = static_cast<unsigned char>(arg[i]);
    if (!(std::isalnum(c) || c == '_' || c == '$' || c >= 0x80)) return false;
  }
  name = arg.substr(0, eq);
  value = arg.substr(eq + 1);
  return true;
}

int RunWriteCommand(const std::vector<std::string>& args, const std::string& url, const std::string& key,
                    const std::string& caFile, int timeoutSeconds, const std::string& outFile) {
  try {
    TTarvoClient client(url, key, caFile);
    client.SetTimeoutSeconds(timeoutSeconds);
    // at(0) throws out_of_range on empty args, which the catch turns into exit code 2.
    const std::string& command = args.at(0);
    const server::THeaders form = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (command == "executestream") {
      TRequestStatement s;
      // FILE and SQL are both required.
      if (args.size() < 3 || !ReadStatement(args, 2, s)) return Usage();
      std::string bytes;
      {
        std::ifstream in;
        std::istream* src = &std::cin;
        // "-" keeps standard input as the source.
        if (args[1] != "-") {
          in.open(args[1], std::ios::binary);
          // runtime_error: the tool prints every failure alike and exits.
          if (!in) throw std::runtime_error("cannot read " + args[1]);
          src = &in;
        }
        std::ostringstream ss;
        // The whole input is read into memory before sending.
        ss << src->rdbuf();
        bytes = ss.str();
      }
      // The statement travels encrypted in the x-qx-command header, and the body carries only the
      // file bytes as an encrypted base64 envelope.
      const std::string header = client.EncryptHeader(TTarvoClient::StatementBody(s));
      const TClientResponse r =
          client.Send("POST", "/v2/executestream", server::envelope::EncryptToBase64(key, std::move(bytes)),
                      {{"x-qx-command", header}});
      return Encrypted(client, r, outFile);
    }
    if (command == "invoke") {
      TRequestStatement s;
      if (!ReadStatement(args, 1, s)) return Usage();
      std::string json;
      server::TJsonWriter w(json);
      w.BeginObject();
      // The method name is taken from the Sql slot that ReadStatement fills.
      w.Member("method", s.Sql);
      w.Key("params");
      w.BeginObject();
      for (const auto& [name, value] : s.Params) w.Member(name, value);
      w.EndObject();
      w.EndObject();
      return Encrypted(client, client.PostEncrypted("/v2/invoke", json), outFile);
    }
    if (command == "legacy-execute") {
      if (args.size() != 3) return Usage();
      std::string_view token;
      if (args[1] == "select")
        token = server::TStatementTokens::Select;
      else if (args[1] == "update")
        token = server::TStatementTokens::Update;
      else if (args[1] == "insert")
        token = server::TStatementTokens::Insert;
      else if (args[1] == "delete")
        token = server::TStatementTokens::Delete;
      else
        return Usage();
      // The statement field carries the MD5 hex of the chosen token, and the SQL is form-encoded.
      const std::string body = "statement=" + server::Md5Hex(token) + "&sql=" + FormEncode(args[2]);
      return Plain(client.Send("POST", "/execute", body, form), outFile);
    }
    if (command == "settings") {
      if (args.size() != 1) return Usage();
      // A GET with an empty body and without the form Content-Type header.
      return Plain(client.Send("GET", "/settings", ""), outFile);
    }
    if (command == "updateblob") {
      if (args.size() != 3) return Usage();
      // Both the SQL and the content are form-encoded as separate fields.
      const std::string body = "sql=" + FormEncode(args[1]) + "&blobcontent=" + FormEncode(args[2]);
      return Plain(client.Send("POST", "/updateblob", body, form), outFile);
    }
    // Any other command name only prints Usage.
    return Usage();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvoclient: %s\n", e.what());
    return 2;
  }
}

}  // namespace tarvo::tools
