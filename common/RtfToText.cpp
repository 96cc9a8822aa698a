#include "common/RtfToText.h"

#include "common/RtfReader.h"

namespace tarvo {
namespace {

// The pieces' text without their formats: CR LF for each paragraph's end
// and each line break.
class PlainText final : public RtfPieces {
 public:
  void Text(std::string_view text, const RtfCharFormat&) override {
    for (char c : text) {
      if (c == '\n')
        out_ += "\r\n";
      else
        out_.push_back(c);
    }
    lastWasBreak_ = text.back() == '\n';
  }
  void ParagraphEnd(const RtfParagraphFormat&, const RtfCharFormat&) override {
    out_ += "\r\n";
    lastWasBreak_ = true;
  }
  // A break at the very end ends the last paragraph; it separates nothing.
  void DocumentEnd(const RtfParagraphFormat&, const RtfCharFormat&) override {
    if (lastWasBreak_) out_.resize(out_.size() - 2);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  bool lastWasBreak_ = false;
};

}  // namespace

std::string RtfToText(std::string_view rtf) {
  if (rtf.substr(0, 5) != "{\\rtf") return std::string(rtf);
  try {
    PlainText text;
    ReadRtfPieces(rtf, text);
    return text.Take();
  } catch (...) {
    return {};
  }
}

}  // namespace tarvo
