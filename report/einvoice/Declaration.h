// The template's e-invoice declaration: the <einvoice> section of the
// template format (docs/einvoice.md). Each attribute is a template text:
// literal text, or [expression] parts evaluated by the report's script
// engine; an attribute that is one [expression] alone keeps the value's
// type (a date stays a date, a number a number). <line>, <allowance> and
// <charge> with dataset="NAME" stand for one entry per row of that data
// set.
//
// ReadDeclaration is called by the template reader at the start tag;
// BuildInvoice evaluates the declaration on a prepared (or preparing)
// report and gives the invoice with its amounts computed and its rules
// checked. AddInvoiceBuiltin gives the template's scripts ERECHNUNG(), the
// computed amounts for printing.
#pragma once

#include <QXmlStreamReader>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/FormatSettings.h"
#include "report/einvoice/Invoice.h"

namespace tarvo::report {
class ReportEngine;
}

namespace tarvo::report::einvoice {

struct DeclElement {
  std::string tag;
  std::map<std::string, std::string> attrs;
  int line = 0;  // in the template, for messages
};

struct Declaration {
  DeclElement head;                   // the <einvoice> element itself
  std::vector<DeclElement> elements;  // its children in template order
};

// Reads the <einvoice> element the reader stands on, up to its end tag.
// Refuses unknown elements and attributes (ETemplateError with the line).
std::shared_ptr<const Declaration> ReadDeclaration(QXmlStreamReader& xml);

// Evaluates the declaration of the engine's report; raises ETemplateError
// when the report has none, EScriptError for a failing expression,
// EInvoiceError for a broken rule.
Invoice BuildInvoice(ReportEngine& engine, const FormatSettings& fs);

// Registers ERECHNUNG(name [, rate [, category]]) into the engine's script
// engine: the computed amounts by business term (e.g. "BT-115") or German
// name (docs/einvoice.md). Call after the script engine exists (OnBeginDoc).
void AddInvoiceBuiltin(ReportEngine& engine, const FormatSettings& fs);

}  // namespace tarvo::report::einvoice
