// The reader of the <einvoice> section, apart from its evaluation so that
// the template reader (and its fuzz target) need nothing of the engine.
#include <map>
#include <set>

#include "report/einvoice/Declaration.h"
#include "report/engine/Template.h"

namespace tarvo::report::einvoice {

namespace {

// The attributes each element may carry.
const std::map<std::string, std::set<std::string>>& Known() {
  // Keyed by element tag. The <einvoice> element itself is listed because ReadDeclaration checks
  // its head with ReadElement like any child. The map is built once, on the first call.
  static const std::map<std::string, std::set<std::string>> known = {
      {"einvoice", {"type", "number", "issuedate", "currency", "note", "buyerreference", "deliverydate"}},
      {"seller",
       {"name", "street", "postcode", "city", "country", "vatid", "taxnumber", "email", "id", "contact", "phone",
        "contactemail"}},
      {"buyer",
       {"name", "street", "postcode", "city", "country", "vatid", "email", "id", "contact", "phone", "contactemail"}},
      {"period", {"start", "end"}},
      {"line", {"dataset", "when", "id", "name", "note", "quantity", "unit", "price", "category", "rate"}},
      {"allowance", {"dataset", "when", "amount", "reason", "reasoncode", "category", "rate"}},
      {"charge", {"dataset", "when", "amount", "reason", "reasoncode", "category", "rate"}},
      {"exemption", {"category", "reason"}},
      {"payment", {"means", "iban", "bic", "accountname", "reference", "terms", "duedate", "prepaid"}},
      {"expect", {"linetotal", "taxbasis", "tax", "grandtotal", "due"}},
      {"expectvat", {"dataset", "category", "rate", "basis", "tax"}},
  };
  return known;
}

// Uses the same message form as the XML parse error in ReadDeclaration, so every template failure
// reads alike.
[[noreturn]] void Fail(int line, const std::string& what) {
  throw ETemplateError("Vorlage fehlerhaft (Zeile " + std::to_string(line) + "): " + what);
}

DeclElement ReadElement(QXmlStreamReader& x) {
  DeclElement e;
  e.tag = x.name().toString().toStdString();
  e.line = static_cast<int>(x.lineNumber());
  const auto known = Known().find(e.tag);
  if (known == Known().end()) Fail(e.line, "Unbekanntes Element <" + e.tag + "> in <einvoice>");
  for (const auto& a : x.attributes()) {
    // Attributes with a namespace are passed over: they are neither checked nor stored.
    if (!a.namespaceUri().isEmpty()) continue;
    const std::string n = a.name().toString().toStdString();
    if (!known->second.count(n)) Fail(e.line, "Unbekanntes Attribut " + n + " in <" + e.tag + ">");
    e.attrs[n] = a.value().toString().toStdString();
  }
  return e;
}

}  // namespace

std::shared_ptr<const Declaration> ReadDeclaration(QXmlStreamReader& x) {
  auto d = std::make_shared<Declaration>();
  d->head = ReadElement(x);
  // Only direct children are read; skipCurrentElement passes over anything a child contains
  // without checking it. The loop ends with the reader on </einvoice>, or on a parse error.
  while (x.readNextStartElement()) {
    d->elements.push_back(ReadElement(x));
    x.skipCurrentElement();
  }
  // readNextStartElement also returns false on malformed XML, so the end of the loop alone does
  // not mean the section was complete.
  if (x.hasError())
    throw ETemplateError("Vorlage fehlerhaft (Zeile " + std::to_string(x.lineNumber()) +
                         "): " + x.errorString().toStdString());
  return d;
}

}  // namespace tarvo::report::einvoice
