/*
 * Serves the v2 invoke request. The body gives a method name and named parameters. "Invoke" plus
 * that name is looked up in a fixed table, each declared parameter is filled from the request, and
 * the operation's string result is answered as encrypted JSON {"value": ...}.
 */
#include "server/web/WebInvoke.h"

#include <stdexcept>

#include "server/web/RowFormat.h"
#include "server/protocol/Token.h"
#include "server/web/WebText.h"
#include "server/web/BodyReader.h"
#include "server/web/StatementRunner.h"

namespace tarvo::server {
namespace {

// A value that parses as an ISO date becomes a date; when parsing throws, the raw text is kept.
TInvokeArgument ArgumentOf(const std::string& value) {
  try {
    return ParseISODate(value);
  } catch (const std::exception&) {
    return value;
  }
}

}  // namespace

std::string InvokeEncrypt(const std::string& Value) { return EncryptValue(Value); }

std::string InvokeDecrypt(const std::string& Value) { return DecryptValue(Value); }

const std::vector<TInvokeOperation>& InvokeOperations() {
  // A function-local static, so it is built once, on the first call, and that initialisation is
  // thread-safe.
  static const std::vector<TInvokeOperation> table = {
      {"InvokeEncrypt",
       {{"Value", TInvokeParamType::Text}},
       [](const std::vector<std::string>& a) { return InvokeEncrypt(a[0]); }},
      {"InvokeDecrypt",
       {{"Value", TInvokeParamType::Text}},
       [](const std::vector<std::string>& a) { return InvokeDecrypt(a[0]); }},
  };
  return table;
}

const TInvokeOperation* FindInvokeOperation(std::string_view method) {
  // Method "Encrypt" becomes "InvokeEncrypt"; because the comparison ignores case, "encrypt" finds
  // the same entry.
  const std::string name = "Invoke" + std::string(method);
  for (const auto& op : InvokeOperations())
    if (EqualsNoCase(op.Name, name)) return &op;
  return nullptr;
}

std::string CallInvokeOperation(const TInvokeOperation& operation,
                                const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::string> args;
  args.reserve(operation.Params.size());
  for (const TInvokeParam& p : operation.Params) {
    const std::string upper = UpperText(p.Name);
    // A declared parameter that the request does not send is passed as an empty string.
    TInvokeArgument arg = std::string();
    // A request name matches only when it equals the upper-cased declared name; if it is repeated,
    // the last value wins.
    for (const auto& [name, value] : params)
      if (name == upper) arg = ArgumentOf(value);
    // Every table parameter is Text, so a value that parses as a date is refused here instead of
    // being passed on.
    if (!std::holds_alternative<std::string>(arg))
      throw std::invalid_argument(std::string("Ung\xC3\xBCltiger Wert f\xC3\xBCr den Parameter ") + p.Name + " von " +
                                  operation.Name + ": Datum statt Text");
    args.push_back(std::get<std::string>(std::move(arg)));
  }
  return operation.Call(args);
}

void TInvokeAction::WebModulV2InvokeHandlerAction(const TWebRequest& request, TWebResponse& response) {
  LogDebug("ENTER: WebModulV2InvokeHandlerAction");
  const TRequestStatement body = request_.ReadBody(ReadInvokeBody);
  const TInvokeOperation* operation = FindInvokeOperation(body.Sql);
  // The thrown std::exception reaches Dispatch as EActionFailed, which answers 950 with this
  // message, encrypted.
  if (!operation) throw std::invalid_argument("Methode Invoke" + body.Sql + " nicht gefunden");
  const std::string value = CallInvokeOperation(*operation, body.Params);
  std::string json = DataAnswer(false, [&](TJsonWriter& writer) {
    writer.BeginObject();
    writer.Member("value", value);
    writer.EndObject();
  });
  request_.SetEncryptedAnswer(std::move(json));
  LogDebug("LEAVE: WebModulV2InvokeHandlerAction");
}

void V2InvokeHandler(TActionRequest& request) {
  TInvokeAction(request).WebModulV2InvokeHandlerAction(request.Request, request.Response);
}

}  // namespace tarvo::server
