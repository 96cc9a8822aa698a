// Formatted text of rich and HTML text objects: paragraphs of spans, each
// span with its own face, size, style and colour. Read from RTF (a rich
// object, or a field holding RTF) or from the simple HTML tags a text
// object may switch on; laid out by LayoutRichText (TextMeasure.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report/engine/Prepared.h"
#include "report/engine/Template.h"

namespace tarvo::report {

// A font (size in points) with its colour.
struct RichFormat : TextFont {
  std::string color = "#000000";
  bool operator==(const RichFormat&) const = default;
};

// The character format an object's font fields and colour give.
RichFormat FormatOf(const ObjectDef& o);

struct RichSpan {
  std::string text;  // UTF-8; '\n' breaks the line inside the paragraph, '\t' is a tab
  RichFormat format;
};

struct RichParagraph {
  HAlign align = HAlign::Left;
  double leftIndent = 0, rightIndent = 0;  // mm
  double firstIndent = 0;                  // mm, added to the first line's left indent (may be negative)
  double spaceBefore = 0, spaceAfter = 0;  // mm
  std::vector<RichSpan> spans;
  RichFormat endFormat;  // the format at the paragraph's end: an empty paragraph's line height
  // Appends text in `format`, merged into the last span when that has the same format.
  void Append(std::string_view text, const RichFormat& format);
  bool Empty() const;
};

struct RichText {
  std::vector<RichParagraph> paragraphs;
  // The visible text, paragraphs separated by '\n'.
  std::string PlainText() const;
};

// Reads an RTF document. `base` is the object's own format: it applies
// where the document sets nothing (\plain returns to it; colour 0 of the
// colour table is it) and `align` is the paragraphs' alignment until \qc,
// \qr, \qj or \ql says otherwise. Understood: \b \i \ul (and its kinds)
// with their 0 forms, \ulnone, \fs, \f over the font table, \cf over the
// colour table, \plain, \pard, \ql \qc \qr \qj, \li \ri \fi \sb \sa, \par,
// \line, \tab, \cell, \row, \uN, \'hh and the usual symbols; destinations
// that are not text (pictures, tables of styles, fields' instructions, \*
// groups, ...) are skipped. Broken input gives the text it holds: the work
// is linear in the input, nesting costs heap, not stack, and nothing is
// thrown. Text that does not start with "{\rtf" is taken as plain text.
RichText ReadRtf(std::string_view rtf, const RichFormat& base, HAlign align);

// Reads text with simple HTML tags: <b>, <i>, <u> (and <strong>, <em>),
// <br> and <font color="…"> (named colours or #rrggbb), closed in any
// order, letter case ignored; &lt; &gt; &amp; &quot; &apos; &nbsp; and
// numeric references. A line break in the text starts a new paragraph. A
// tag that is not closed holds to the end of the text; a closing tag
// without its opening tag is dropped; anything else that looks like a tag
// is shown as it is. Never throws; linear in the input.
RichText ReadHtmlText(std::string_view text, const RichFormat& base, HAlign align);

// The text with its [expression] parts (brackets nest) replaced by
// `value(expression)`, each in the format of the span its '[' stands in. A
// value that is itself an RTF document is read in that format and its
// paragraphs take the place of the expression. Raises ETemplateError for a
// '[' without its ']'; passes on what `value` raises.
RichText ExpandRichText(const RichText& text, const std::function<std::string(const std::string&)>& value,
                        const std::string& objectName);

// `text` with '&', '<' and '>' written as references, so that ReadHtmlText
// shows it literally (values filled into an HTML text object).
std::string EscapeHtmlText(std::string_view text);

}  // namespace tarvo::report
