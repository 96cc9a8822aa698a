/*
 * Marks occupied seats on a seat-map picture of the report. Zeigebelegt finds the picture object
 * with FindObject and reads its binding with BoundField. It then loads the JPEG blob from the
 * current record of that data set and turns every record of the occupied-seat data set into an
 * OccupiedSeat. DrawOccupiedSeats asks a SeatMapDefinition for each seat's pixel position and
 * paints onto the image, which goes back to the engine through ReplacePicture. SeatMapDefinition
 * indexes its lines by key once, so each lookup only splits the lines that name that seat into
 * items.
 */
#include "report/Zeigebelegt.h"

#include <QByteArray>
#include <QFont>
#include <QPainter>

#include <cctype>

#include "common/TextUtil.h"
#include "report/engine/Layout.h"
#include "report/engine/TextMeasure.h"
#include "report/engine/Template.h"

namespace tarvo::report {

namespace {

// Control characters and the space count as blanks; the terminating zero does not, and UTF-8 bytes
// stay in items because the cast makes them larger than 32.
bool IsBlank(char c) { return c != 0 && static_cast<unsigned char>(c) <= 32; }

// Items of a line separated by '^' or blanks, double quotes grouping (a
// doubled quote inside stands for one), as a string list's delimited text.
std::vector<std::string> DelimitedItems(const std::string& s) {
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = s.size();
  while (p < n && IsBlank(s[p])) ++p;
  // Trace: "TXT=1"^X=120^Y=80 gives the items TXT=1, X=120 and Y=80.
  while (p < n) {
    std::string item;
    if (s[p] == '"') {
      ++p;
      while (p < n) {
        if (s[p] == '"') {
          // A doubled quote inside a quoted item is kept once: "a""b" gives a"b.
          if (p + 1 < n && s[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += s[p++];
      }
    } else {
      const size_t b = p;
      while (p < n && !IsBlank(s[p]) && s[p] != '^') ++p;
      item = s.substr(b, p - b);
    }
    items.push_back(std::move(item));
    while (p < n && IsBlank(s[p])) ++p;
    if (p < n && s[p] == '^') {
      // A '^' at the very end still separates: "a^" gives "a" and an empty last item.
      if (p + 1 == n) items.emplace_back();
      ++p;
      while (p < n && IsBlank(s[p])) ++p;
    }
  }
  return items;
}

// The value of item NAME=... (name without regard to case); false when none.
bool ItemValue(const std::vector<std::string>& items, const char* name, std::string& value) {
  // Only the first matching item counts. Items without '=' are passed over, and the value is
  // everything after the first '=', so X=1=2 gives 1=2.
  const std::string upper = AsciiUpper(name);
  for (const auto& it : items) {
    const size_t eq = it.find('=');
    if (eq == std::string::npos) continue;
    if (AsciiUpper(it.substr(0, eq)) == upper) {
      value = it.substr(eq + 1);
      return true;
    }
  }
  return false;
}

bool ToInt(const std::string& text, int& out) { return TryParseInt(Trim(text), out); }

// The key of a definition line: its text before the first '^', '~' read
// as a blank.
std::string LineKey(const std::string& line) {
  const size_t caret = line.find('^');
  // The quotes stay in the key, so "TXT=1~A"^X=160 is filed under "TXT=1 A" with its quotes. Lines
  // without '^' get the empty key, which Position's quoted keys never hit.
  std::string key = caret == std::string::npos ? std::string() : line.substr(0, caret);
  for (auto& c : key)
    if (c == '~') c = ' ';
  return key;
}

// Canvas font heights in pixels of the 96-dpi screen the sizes mean.
int PixelSize(int points) { return (points * 96 + 36) / 72; }

QFont CanvasFont(int points) {
  QFont f(QString::fromStdString(InstalledFace("Arial")));
  // Adding 36, half of 72, rounds to the nearest pixel: 10 points give 996/72 = 13 pixels, and 8
  // points give 804/72 = 11.
  f.setPixelSize(PixelSize(points));
  return f;
}

// Where a picture's bytes come from: "DataSet.FIELD" or DataSet["FIELD"].
bool BoundField(const std::string& source, std::string& dataSet, std::string& field) {
  const std::string s = Trim(source);
  size_t i = 0;
  auto ident = [&](std::string& out) {
    const size_t b = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    out = s.substr(b, i - b);
    // An identifier is letters, digits and '_' and must not start with a digit; an empty one fails
    // the parse.
    return !out.empty() && !std::isdigit(static_cast<unsigned char>(out[0]));
  };
  // Trace: Geraet.BILD and Geraet["BILD"] both give data set Geraet and field BILD. Blanks around
  // the dot and at the ends are allowed; anything else after the field fails.
  if (!ident(dataSet)) return false;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] == ' ') ++i;
    if (!ident(field)) return false;
  } else if (i + 1 < s.size() && s[i] == '[' && (s[i + 1] == '"' || s[i + 1] == '\'')) {
    const char q = s[i + 1];
    // The bracketed name runs to the next matching quote, which must be followed directly by ']'.
    const size_t close = s.find(q, i + 2);
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ']') return false;
    field = s.substr(i + 2, close - i - 2);
    i = close + 2;
  } else {
    return false;
  }
  while (i < s.size() && s[i] == ' ') ++i;
  return i == s.size() && !field.empty();
}

// Returns the first picture with that name in page, band and object order. otherKind tells whether
// another object, band, page or data set seen meanwhile bears the name, so the caller can tell a
// wrong target from a missing one.
const ObjectDef* FindObject(ReportDef& report, const std::string& name, bool& otherKind) {
  const std::string upper = AsciiUpper(name);
  otherKind = false;
  for (const auto& page : report.pages) {
    for (const auto& band : page.bands) {
      for (const auto& o : band.objects)
        if (AsciiUpper(o.name) == upper) {
          if (o.kind == ObjectKind::Picture) return &o;
          otherKind = true;
        }
      if (AsciiUpper(band.name) == upper) otherKind = true;
    }
    if (AsciiUpper(page.name) == upper) otherKind = true;
  }
  for (const auto& d : report.dataSets)
    if (AsciiUpper(d.name) == upper) otherKind = true;
  return nullptr;
}

}  // namespace

SeatMapDefinition::SeatMapDefinition(const std::string& definition) : lines_(SplitLines(definition)) {
  // Index 0, the title line, is never filed. Indexes are appended in line order, so Position
  // visits a seat's lines top to bottom and the last one wins.
  for (size_t i = 1; i < lines_.size(); ++i) byKey_[LineKey(lines_[i])].push_back(i);
}

bool SeatMapDefinition::Position(const std::string& nr, int& x, int& y) const {
  x = -1;
  y = -1;
  // Seat numbers are matched as written, without case folding; a blank in nr matches a "~" in the
  // definition.
  auto it = byKey_.find("\"TXT=" + nr + "\"");
  if (it == byKey_.end()) return false;
  for (size_t index : it->second) {
    const std::vector<std::string> items = DelimitedItems(lines_[index]);
    std::string v;
    // A value that does not convert keeps the previous one, each on its own.
    if (!ItemValue(items, "X", v)) v.clear();
    ToInt(v, x);
    if (!ItemValue(items, "Y", v)) v.clear();
    ToInt(v, y);
  }
  // Only X decides success: a seat with an X but no valid Y returns true with y still -1.
  return x >= 0;
}

void DrawOccupiedSeats(QImage& image, const SeatMapDefinition& definition, const std::vector<OccupiedSeat>& seats,
                       const std::string& zeigePlatzNr) {
  // Other formats, such as 8-bit indexed images that QPainter cannot paint on, are converted
  // first.
  if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
    image = image.convertToFormat(QImage::Format_RGB32);
  QPainter p(&image);
  const bool coverNumbers = AsciiUpper(zeigePlatzNr) == "0";
  const QColor red(255, 0, 0);
  // The canvas pen draws square outlines until a covering label box has
  // switched it off; it stays off for the rest of the picture.
  bool penOn = true;
  const QFont numberFont = CanvasFont(10);
  const QFont labelFont = CanvasFont(8);
  for (const auto& seat : seats) {
    int x = -1, y = -1;
    if (!definition.Position(seat.nr, x, y)) continue;
    if (seat.label.empty()) {
      // A 32-pixel square centred on the seat: for (100, 50) it spans 84..115 and 34..65. The
      // outline is one pixel smaller so the zero-width pen stays inside it.
      const QRect r(x - 16, y - 16, 32, 32);
      p.fillRect(r, red);
      if (penOn) {
        p.setPen(QPen(Qt::black, 0));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(0, 0, -1, -1));
      }
      p.setFont(numberFont);
      p.setPen(Qt::white);
      p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, QString::fromStdString(seat.nr));
    } else if (coverNumbers) {
      // The white box starts 12 pixels left of and 6 pixels above the seat point and reaches 114
      // pixels to its right.
      const QRect box(x - 12, y - 6, 127, 44);
      p.fillRect(box, Qt::white);
      penOn = false;
      p.setFont(labelFont);
      p.setPen(Qt::black);
      p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::fromStdString(seat.label));
    } else {
      // The label starts 12 pixels right of the seat point with no box behind it, so the map shows
      // around the text.
      const QRect box(x + 12, y - 6, 108, 46);
      p.setFont(labelFont);
      p.setPen(Qt::black);
      p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, QString::fromStdString(seat.label));
    }
  }
}

std::string Zeigebelegt(ReportEngine* engine, const std::string& zielImage, const std::string& definition,
                        const std::string& belegtPlatzQuery, const std::string& zeigePlatzNr,
                        const FormatSettings& fs) {
  // Each failure before drawing returns empty text and leaves the picture as placed.
  if (!engine || Trim(definition).empty()) return {};
  Cursor* seats = engine->DataSet(belegtPlatzQuery);
  if (!seats) return {};
  bool otherKind = false;
  const ObjectDef* picture = FindObject(engine->Report(), zielImage, otherKind);
  if (!picture) return otherKind ? "Kein g\xC3\xBCltiges Ziel: " + zielImage : std::string();

  std::string dataSet, field;
  if (!BoundField(picture->source, dataSet, field)) return {};
  Cursor* source = engine->DataSet(dataSet);
  // Columns are looked up upper-cased; the blob comes from the bound data set's current record.
  if (!source || source->ColumnIndex(AsciiUpper(field)) < 0) return {};
  const Value blob = source->Field(AsciiUpper(field));
  if (!blob.IsBytes()) return {};
  QImage image;
  if (!image.loadFromData(QByteArray::fromStdString(blob.BytesData()), "JPEG")) return {};

  const std::string labelField = AsciiUpper(Trim(picture->tag));
  const int labelColumn = labelField.empty() ? -1 : seats->ColumnIndex(labelField);
  const int captionColumn = seats->ColumnIndex("BESCHRIFTUNG");
  const int nrColumn = seats->ColumnIndex("PLATZNUMMER");
  std::vector<OccupiedSeat> marks;
  // Go moves the cursor through every record, so the position is saved and restored afterwards.
  const size_t saved = seats->Pos();
  for (size_t i = 0; i < seats->Count(); ++i) {
    seats->Go(i);
    OccupiedSeat s;
    if (captionColumn >= 0) s.label = Trim(seats->Field("BESCHRIFTUNG").ToText(fs));
    // Whenever this column exists the label is non-empty, even " ()" for an empty value, so every
    // seat then gets the label form.
    if (labelColumn >= 0) s.label += " (" + Trim(seats->Field(labelField).ToText(fs)) + ")";
    if (nrColumn >= 0) s.nr = Trim(seats->Field("PLATZNUMMER").ToText(fs));
    if (s.nr.empty()) continue;
    marks.push_back(std::move(s));
  }
  seats->Go(saved);

  // The definition is parsed anew on each call.
  DrawOccupiedSeats(image, SeatMapDefinition(definition), marks, zeigePlatzNr);
  engine->ReplacePicture(picture->name, image);
  return {};
}

}  // namespace tarvo::report
