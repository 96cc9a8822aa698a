// How the main window and its settings dialogs ask the person at the
// screen: message boxes, the one-line input box and modal dialogs. The
// window holds one TDialogs; the program uses TQtDialogs, tests answer
// through their own implementation, so that every outcome can be driven
// offscreen without a person.
//
// Threads: GUI thread only.
#pragma once

#include <QString>
#include <initializer_list>
#include <vector>

class QCoreApplication;
class QDialog;
class QFontMetrics;
class QWidget;

namespace tarvo {
class TLevelLogger;
}

namespace tarvo::server {

class TDialogs {
 public:
  enum class Kind { Information, Warning, Error, Confirmation };
  enum class Button { OK, Yes, No, Cancel };

  virtual ~TDialogs() = default;

  // The German caption of a button: "OK", "Ja", "Nein", "Abbrechen".
  static QString ButtonText(Button b);

  // Shows `text` (a "\r" in it is a line break) with `buttons`, in that
  // order, and returns the one pressed. Closing the box without a button
  // counts as the last button offered.
  virtual Button MessageDlg(const QString& text, Kind kind, std::initializer_list<Button> buttons) = 0;
  // Asks for one line of text; returns the entry, or `preset` when the box
  // was cancelled.
  virtual QString InputBox(const QString& caption, const QString& prompt, const QString& preset) = 0;
  // Shows `dialog` modally; true when it closed with OK (accepted).
  virtual bool ShowModal(QDialog& dialog) = 0;
};

// The real boxes, owned by `owner`, with German buttons. With `session0` set nobody can answer:
// each question is logged through `log` and answered with the first button
// offered, input boxes keep their preset and modal dialogs are cancelled.
class TQtDialogs : public TDialogs {
 public:
  TQtDialogs(QWidget* owner, bool session0, TLevelLogger& log);

  Button MessageDlg(const QString& text, Kind kind, std::initializer_list<Button> buttons) override;
  QString InputBox(const QString& caption, const QString& prompt, const QString& preset) override;
  bool ShowModal(QDialog& dialog) override;
  // The input box's width for a font: room for about 60 characters.
  static int InputBoxWidth(const QFontMetrics& metrics);

 private:
  QWidget* FOwner;
  bool FSession0;
  TLevelLogger& FLog;
};

// Installs Qt's German translation of its own texts (qtbase_de.qm from
// Qt's translations folder; Debian's qt6-translations-l10n) into `app` for
// the life of the program. False when the file is not there.
bool InstallGermanQtTexts(QCoreApplication& app);

}  // namespace tarvo::server
