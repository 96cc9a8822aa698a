/*
 * Exports one report file from a template kept in the VORLAGEN table. Exportieren binds the form
 * to the connection, and LoadJobTemplate picks the template row and reads it, taking each parent
 * from FastReportLoadTemplate (a per-user .fr3 file or the database). AssignParams fills the data
 * sets' parameters, and the prepared report goes to an e-invoice or a format exporter. SetDatabase
 * creates the two queries, which are reused and closed before each reopening; ExportReportToFile
 * and TPrintEngine::DoExport make a fresh form per call.
 */
#include "report/DruckEngineFastReport.h"

#include <QString>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/Konstanten.h"
#include "common/TextUtil.h"
#include "report/DbDataProvider.h"
#include "report/TarvoFunktionen.h"
#include "report/einvoice/Declaration.h"
#include "report/einvoice/EInvoiceExport.h"
#include "report/engine/Export.h"

namespace tarvo::report {

namespace {

bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// The file name with its extension replaced (or added when it has none).
std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot counts only after the last separator: "a/b.txt" becomes "a/b.fr3", while "dir.x/file"
  // gets ".fr3" appended.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path.substr(0, dot) + ext;
  return path + ext;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

// Selects every template row of type F for an area and kind, each with the VORSCHAUDRUCK setting
// from T_KONFIGURATION; the name is matched afterwards in LoadJobTemplate.
const char* const TDruckEngineFastReportForm::kVorlagenSQL =
    "SELECT\n"
    "    V.*,\n"
    "    (SELECT K.WERT FROM T_KONFIGURATION K WHERE K.BEREICH=\"VORSCHAUDRUCKEN\" AND "
    "K.KATEGORIE=\"System\") AS VORSCHAUDRUCK\n"
    "FROM\n"
    "    VORLAGEN V\n"
    "WHERE\n"
    "    V.DOKTYP='F'\n"
    "    AND\n"
    "    V.BEREICH=:BEREICH\n"
    "    AND\n"
    "    V.ART=:ART";

// Fetches the template text of one parent by area, kind and name; FastReportLoadTemplate reads
// only its first row.
const char* const TDruckEngineFastReportForm::kTemplateSQL =
    "Select Haupttext\n"
    "from\n"
    "Vorlagen where\n"
    "Bereich=:Bereich\n"
    "and\n"
    "art=:ART\n"
    "and\n"
    "name=:NAME";

TDruckEngineFastReportForm::TDruckEngineFastReportForm() : fs_(SystemFormatSettings()) {
  FSilentMode = false;
  FParamBufferEnabled = false;
  FExternalParamas = nullptr;
  // The functions reach the parameters through a callback, so a later SetExternalParams is seen by
  // the scripts.
  RegisterTarvoFunktionen(functions_, fs_, [this] { return FExternalParamas; });
}

TDruckEngineFastReportForm::~TDruckEngineFastReportForm() = default;

void TDruckEngineFastReportForm::SetDatabase(db::TIBRDATABASE& database) {
  database_ = &database;
  VorlagenQuery = std::make_unique<db::TIBRQuery>(database);
  VorlagenQuery->SetSQL(kVorlagenSQL);
  TemplateQuery = std::make_unique<db::TIBRQuery>(database);
  TemplateQuery->SetSQL(kTemplateSQL);
}

void TDruckEngineFastReportForm::LoadJobTemplate(const std::string& area, const std::string& kind,
                                                 const std::string& name) {
  if (!VorlagenQuery) throw std::logic_error("LoadJobTemplate ohne Datenbank");
  db::TIBRQuery& q = *VorlagenQuery;
  // Closing first lets the reused query be reopened with new parameters.
  q.Close();
  q.SetParamText("BEREICH", area);
  q.SetParamText("ART", kind);
  q.Open();
  if (q.Eof()) throw ETemplateError("Das Formular BEREICH=" + area + " , ART=" + kind + " ist nicht vorhanden");
  const int nameField = q.FieldIndex("NAME");
  const int typeField = q.FieldIndex("DOKTYP");
  const int textField = q.FieldIndex("HAUPTTEXT");
  bool found = false;
  // The first row whose NAME equals the requested name, ignoring case, wins; any later rows with
  // the same name are never looked at.
  for (; !q.Eof(); q.Next()) {
    if (SameTextIgnoringCase(q.AsText(nameField), name)) {
      found = true;
      break;
    }
  }
  if (!found)
    throw ETemplateError("Das Formular BEREICH=" + area + " , ART=" + kind + " ,NAME=" + name + " ist nicht vorhanden");
  if (q.AsText(typeField) != "F")
    throw ETemplateError("Das Formular BEREICH=" + area + " , ART=" + kind + " ,NAME=" + name +
                         " hat das falsche Format");
  templateStream_ = q.AsBytes(textField);
  q.Close();
  // The callback gives ReadTemplate the bytes of a parent template by its name.
  report_ = ReadTemplate(templateStream_, [this](const std::string& parent) { return FastReportLoadTemplate(parent); });
}

std::string TDruckEngineFastReportForm::FastReportLoadTemplate(const std::string& parentName) {
  // A folder set through SetUserTemplateFolder is used even when it is empty; otherwise the user's
  // data folder is asked.
  const std::string folder = userFolderSet_ ? userFolder_ : UserDataFolder("");
  const std::string local =
      folder.empty() ? ChangeFileExt("/" + parentName, ".fr3") : ChangeFileExt(folder + parentName, ".fr3");
  std::string bytes;
  std::error_code ec;
  // A readable local file overrides the database; ec keeps a filesystem error from throwing and
  // simply means no file.
  if (std::filesystem::is_regular_file(local, ec) && ReadWholeFile(local, bytes)) return bytes;

  std::string area, kind, name = parentName;
  const size_t first = parentName.find('_');
  // The name is split at its first two underscores: "R_K_Name_2" gives area R, kind K and name
  // Name_2; without any underscore, area and kind stay empty and the whole text is the name.
  if (first != std::string::npos) {
    area = parentName.substr(0, first);
    const std::string rest = parentName.substr(first + 1);
    const size_t second = rest.find('_');
    if (second == std::string::npos) {
      // "A_B": no kind, the rest is the name.
      name = rest;
    } else {
      kind = rest.substr(0, second);
      name = rest.substr(second + 1);
    }
  }
  if (!TemplateQuery) throw std::logic_error("FastReportLoadTemplate ohne Datenbank");
  db::TIBRQuery& q = *TemplateQuery;
  q.Close();
  q.SetParamText("Bereich", area);
  q.SetParamText("ART", kind);
  q.SetParamText("NAME", name);
  q.Open();
  if (q.Eof()) throw ETemplateError("Die zugehörige Vorlage (" + parentName + ") ist nicht mehr vorhanden.");
  bytes = q.AsBytes(0);
  q.Close();
  return bytes;
}

bool TDruckEngineFastReportForm::AssignParams(const ExternalParams& params, ReportDef& report) {
  for (auto& d : report.dataSets) {
    for (auto& p : d.params) {
      const std::string pn = AsciiUpper(p.name);
      for (const auto& e : params) {
        // USERNAME and LOGINNAME take the signed-in names, or "?" when a name is empty, and are
        // set on each pass over the job's parameters.
        if (pn == "USERNAME") p.value = Value(SignedInUserName().empty() ? std::string("?") : SignedInUserName());
        if (pn == "LOGINNAME") p.value = Value(SignedInLoginName().empty() ? std::string("?") : SignedInLoginName());
        const std::string en = AsciiUpper(e.name);
        // A job parameter X fills a template parameter X or _X, compared in upper case, only when
        // the template gives no expression; the type follows the value, DateTime or else String.
        if ((pn == en || pn == "_" + en) && p.expression.empty()) {
          p.value = e.value;
          p.type = e.value.IsDateTime() ? DataType::DateTime : DataType::String;
        }
      }
    }
  }
  // Checked only after all data sets were filled; a parameter without an expression whose value
  // prints as empty text counts as missing.
  for (const auto& d : report.dataSets)
    for (const auto& p : d.params)
      if (p.expression.empty() && p.value.ToText(fs_).empty())
        throw ETemplateError("Der erforderliche Parameter " + p.name + " ist nicht vorhanden");
  std::string text = "Es wurden keine externen Parameter übergeben";
  if (!params.empty()) {
    text.clear();
    for (const auto& e : params) text += e.name + "=" + e.value.ToText(fs_) + "\r";
  }
  // PARAMS holds each job parameter as NAME=value ended by a carriage return, then the two user
  // names: with A=1 it reads "A=1\rUSERNAME=...\rLOGINNAME=...\r".
  text += "USERNAME=" + SignedInUserName() + "\r" + "LOGINNAME=" + SignedInLoginName() + "\r";
  report.SetVariable("PARAMS", Value(text));
  return true;
}

void TDruckEngineFastReportForm::FastReportBeginDoc() {
  static const ExternalParams none;
  // The static empty list is used when no external parameters were set, so AssignParams always
  // receives a reference.
  AssignParams(FExternalParamas ? *FExternalParamas : none, report_);
}

ExportOutcome TDruckEngineFastReportForm::Exportieren(db::TIBRDATABASE& database, const std::string& area,
                                                      const std::string& kind, const std::string& name,
                                                      const ExternalParams& params, const std::string& format,
                                                      const std::string& outputFile) {
  if (database_ != &database) SetDatabase(database);
  LoadJobTemplate(area, kind, name);
  // Silent: dialog pages stay invisible; errors arrive as exceptions.
  for (auto& p : report_.pages)
    if (p.dialog) p.visible = false;
  // Filled once here and again through OnBeginDoc at the start of every preparation.
  AssignParams(params, report_);
  DbDataProvider data(database);
  ReportEngine engine(report_, data, fs_, &functions_);
  engine.OnBeginDoc = [this, &engine] {
    FastReportBeginDoc();
    einvoice::AddInvoiceBuiltin(engine, fs_);
  };
  // Prepare returning false is taken as the script's cancel; the template bytes are dropped before
  // returning.
  if (!engine.Prepare()) {
    templateStream_.clear();
    return ExportOutcome::CancelledByScript;  // nothing to export, no error
  }
  const std::string upper = AsciiUpper(format);
  static const char* const kFormats[] = {"PDF", "RTF", "CSV", "JPG", "HTML", "HTM"};
  bool known = false;
  for (const char* f : kFormats) known = known || upper == f;
  // E-invoice formats are checked first; a listed format for which ExporterFor gives no exporter
  // leaves the outcome UnknownFormat and writes nothing.
  ExportOutcome outcome = ExportOutcome::UnknownFormat;
  if (einvoice::IsEInvoiceFormat(upper)) {
    einvoice::ExportEInvoice(upper, engine, fs_, outputFile, WorkerDocumentInfo(report_.name));
    outcome = ExportOutcome::Written;
  } else if (known) {
    if (auto exporter = ExporterFor(upper)) {
      exporter->Export(engine.Prepared(), outputFile, WorkerDocumentInfo(report_.name));
      outcome = ExportOutcome::Written;
    }
  }
  templateStream_.clear();
  return outcome;
}

DocumentInfo WorkerDocumentInfo(const std::string& title) {
  return DocumentInfo{title, "RUZIRuruvuvuv", "PDF Dokument", "FastReport"};
}

ExportOutcome TPrintEngine::DoExport(db::TIBRDATABASE& database, const std::string& area, const std::string& kind,
                                     const std::string& name, const ExternalParams& params, const std::string& format,
                                     const std::string& outputFile) {
  auto form = std::make_unique<TDruckEngineFastReportForm>();
  form->FSilentMode = true;
  form->SetDatabase(database);
  form->SetExternalParams(&params);
  return form->Exportieren(database, area, kind, name, params, format, outputFile);
}

ExportOutcome ExportReportToFile(db::TIBRDATABASE& database, const std::string& area, const std::string& kind,
                                 const std::string& name, const ExternalParams& params, const std::string& format,
                                 const std::string& outputFile) {
  auto engine = std::make_unique<TPrintEngine>();
  return engine->DoExport(database, area, kind, name, params, format, outputFile);
}

}  // namespace tarvo::report
