/*
 * The server host's main window: it builds a fixed-pixel layout of settings fields, check boxes,
 * buttons, a status bar and a tray icon, and wires each control to a handler that mostly hands the
 * work to ServerHost (FHost) or TAutoUpdate (FAutoUpdate). Guarded turns any exception from those
 * calls into a report through the host, so none reaches Qt's event loop. RefreshUI copies the
 * configuration and the host's state back into the controls; while it runs, the Refreshing flag
 * makes the change handlers that its own setChecked/setCurrentIndex calls fire return at once.
 * Connection threads ask for a refresh by posting a CM_REFRESH_UI event, which event() hands to
 * the host on the GUI thread. Closing the window only hides it to the tray; the program ends
 * through ButtonEndeClick or EndSession.
 */
#include "server/host/Haupt.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QEvent>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include "common/Konfiguration.h"
#include "common/Platform.h"
#include "common/TextUtil.h"
#include "server/host/DienstForm.h"
#include "server/host/HauptUpdateView.h"
#include "server/host/HostMessages.h"

namespace tarvo::server {

namespace {

// Q and S convert between std::string and QString through UTF-8, so umlauts in configuration
// values survive the round trip.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// The program's icon: a small blue tile with a white "T".
QIcon MakeIcon() {
  // Filled transparent first so that the corners outside the rounded tile stay see-through in the
  // title bar and tray.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1f, 0x5f, 0xa8));
  p.setPen(Qt::NoPen);
  // The tile is inset by one pixel on each side of the 32x32 pixmap so that its antialiased edge
  // is not clipped; the corner radius is 6.
  p.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(22);
  p.setFont(f);
  p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, "T");
  p.end();
  return QIcon(pixmap);
}

// The key's show toggle: an eye, crossed out while the key is shown.
QIcon MakeEyeIcon(const QColor& color, bool crossed) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 1.4));
  p.setBrush(Qt::NoBrush);
  // The outline (13x7) and the pupil (4x4) share the centre (8,8); the cross runs from lower left
  // to upper right across both.
  p.drawEllipse(QRectF(1.5, 4.5, 13, 7));
  p.setBrush(color);
  p.drawEllipse(QRectF(6, 6, 4, 4));
  if (crossed) p.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
  p.end();
  return QIcon(pixmap);
}

// A caption right-aligned to end at `right`, not reaching left of `left`.
QLabel* MakeLabel(QWidget* parent, const char* text, int left, int right, int top) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  // x = right - width is simply `left`, so the label spans left..right and its right-aligned text
  // ends at `right`; e.g. (4, 112) gives x 4, width 108, ending 4 pixels before edits placed at
  // 116.
  const int width = right - left;
  label->setGeometry(right - width, top, width, 21);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, int left, int top, int width, const char* hint, bool digitsOnly) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(left, top, width, 21);
  edit->setToolTip(QString::fromUtf8(hint));
  if (digitsOnly) {
    // Three digits and the pattern [0-9]* allow 0 to 999 or an empty field; the validator is
    // parented to the edit and goes with it.
    edit->setMaxLength(3);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  }
  return edit;
}

QCheckBox* MakeCheckBox(QWidget* parent, const char* caption, int left, int top, int width, const char* hint) {
  auto* box = new QCheckBox(QString::fromUtf8(caption), parent);
  box->setGeometry(left, top, width, 17);
  box->setToolTip(QString::fromUtf8(hint));
  return box;
}

QPushButton* MakeButton(QWidget* parent, const char* caption, int left, int top, const char* hint) {
  auto* button = new QPushButton(QString::fromUtf8(caption), parent);
  // Every button has the same 161x25 size; only its position varies.
  button->setGeometry(left, top, 161, 25);
  button->setToolTip(QString::fromUtf8(hint));
  return button;
}

}  // namespace

// The log-level box ignores the wheel, so the event goes on to the parent and scrolling over the
// window cannot change the log level by accident.
void TNoWheelComboBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

const QString THauptForm::kEndQuestion =
    QString::fromUtf8("Möchten Sie das Bridge-Modul wirklich beenden?\nWebplattform-Kommunikation wird unterbrochen!");
const QString THauptForm::kTestseiteQuestion = QString::fromUtf8(
    "Testseite wirklich öffentlich schalten?\r\rBitte beschränken Sie die Sichtbarkeit der Testseite "
    "schnellstmöglich wieder auf den lokalen PC, da andernfalls Systeminformationen öffentlich sichtbar sind.");
const QString THauptForm::kDevModeQuestion = QString::fromUtf8(
    "Entwicklermodus wirklich aktivieren?\r\rDer TARVOserver verbindet sich mit einer lokalen Webplattform "
    "(localhost), bleibt aber von extern erreichbar.\r\rDiesen Modus im Produktivbetrieb nicht aktivieren!");
// %1 takes the interval and %2 the attempts, in the order of the arg calls; DienstQuestion(30, 3)
// reads "alle 30 Sekunden … nach 3 Fehlversuchen".
QString THauptForm::DienstQuestion(int interval, int versuche) {
  return QString::fromUtf8(
             "Überwachungsdienst installieren?\r\rDer Dienst überwacht die Erreichbarkeit des TARVOservers alle "
             "%1 Sekunden und startet nach %2 Fehlversuchen einen neuen tarvoserver-Prozess.\r\rIntervall und "
             "Versuche lassen sich im nächsten Schritt ändern.")
      .arg(interval)
      .arg(versuche);
}
const QString THauptForm::kLockedHint =
    QString::fromUtf8("Gesperrt, solange der Server läuft: zum Ändern zuerst „Anhalten“.");

// Members are initialised in their declaration order, not in this list's order: FAutoUpdate needs
// *FUpdateView, the next three read FAutoUpdate's members, and FHost needs FContext, so the header
// must declare them in this same order.
THauptForm::THauptForm(const std::string& basisPfad, const QStringList& arguments, QWidget* parent)
    : QMainWindow(parent),
      FUpdateView(std::make_unique<THauptUpdateView>(*this)),
      FAutoUpdate(std::make_unique<TAutoUpdate>(*FUpdateView, UpdateOptions(basisPfad))),
      UpdateAvailable(FAutoUpdate->UpdateAvailable),
      AutoUpdateVersuch(FAutoUpdate->AutoUpdateVersuch),
      Fortschritt(FAutoUpdate->Fortschritt),
      FHost(std::make_unique<ServerHost>(FContext, *this)) {
  // BuildControls must come first: WireAutoUpdate enables and connects controls it creates, and
  // creates AutoUpdateTimer, which RefreshUI starts and stops.
  BuildControls();
  WireAutoUpdate();
  FDialogs = std::make_unique<TQtDialogs>(this, tarvo::IsSession0(), *this);
  // The window stays painted while the elevation prompt is open.
  FServiceInstaller.GetOptions().Start.WhileWaiting = [] {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  };

  // Connection threads ask for refreshes through this; in session-0 mode
  // nobody looks at the window and it stays empty.
  if (!tarvo::IsSession0()) {
    // Posting an event is allowed from any thread; Qt takes ownership of the QEvent and delivers
    // it to event() on the GUI thread, where the host handles it.
    FContext.PostRefreshUI = [this] {
      QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(CM_REFRESH_UI)));
    };
  }

  // FormCreate runs last, once the controls, the dialogs and the refresh hook are in place for the
  // host to use.
  std::vector<std::string> args;
  for (const auto& a : arguments) args.push_back(S(a));
  FHost->FormCreate(basisPfad, args);
}

THauptForm::~THauptForm() {
  // The update is stopped first so that none of its work reaches the window while the host and the
  // hook are being torn down.
  FAutoUpdate->Stop();
  // The listener's threads may still post refreshes: stop them first.
  FHost.reset();
  FContext.PostRefreshUI = nullptr;
}

void THauptForm::BuildControls() {
  setWindowTitle("TARVOserver");
  setWindowIcon(MakeIcon());
  // With the fixed-size hint and setFixedSize the window cannot be resized, which the absolute
  // pixel layout below relies on.
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  QFont font("Tahoma");
  font.setPointSize(8);
  // Without Tahoma the usual substitute is wider; its condensed face keeps
  // the captions inside the fixed layout.
  if (!QFontInfo(font).family().contains("Tahoma", Qt::CaseInsensitive)) font.setStretch(QFont::Condensed);
  setFont(font);
  // One line more than the designers' 257 pixels: the database line under
  // the buttons.
  setFixedSize(679, 277);
  // Centred on the primary screen's usable area; without a screen the window stays where Qt puts
  // it.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));

  auto* client = new QWidget(this);
  setCentralWidget(client);

  EinstellungenGroupBox = new QGroupBox("Einstellungen", client);
  EinstellungenGroupBox->setGeometry(8, 8, 662, 161);
  QWidget* g = EinstellungenGroupBox;

  // Captions of the left column end at x 112 and their edits start at 116; each row is 27 pixels
  // below the previous one (29, 56, 83, 110).
  MakeLabel(g, "TARVOserver-Port", 4, 112, 29);
  TarvoServerPortEdit = MakeEdit(g, 116, 29, 57, "Eingangs-Port für Webplattform-Verbindungen", false);
  MakeLabel(g, "Warn-Level (sek.)", 177, 275, 29);
  WarnLevelEdit =
      MakeEdit(g, 279, 29, 47, "SQL-Abfragen ab dieser Dauer in der Log-Datei markieren (TRACE-Level)", true);
  MakeLabel(g, "Log-Level", 330, 388, 29);
  LogComboBox = new TNoWheelComboBox(g);
  LogComboBox->setGeometry(392, 29, 81, 21);
  // The combo's index is what ReadSettingsFields hands to the host and what RefreshUI sets from
  // the configuration, so the order of kLogLevelItems is the meaning of each index.
  for (const char* item : kLogLevelItems) LogComboBox->addItem(item);
  LogComboBox->setToolTip("Detailstufe für das Logging");
  MakeLabel(g, "Report-Timeout (sek.)", 477, 608, 29);
  ReportTimeoutEdit = MakeEdit(g, 612, 29, 35, "Reportgenerierung nach maximal X Sekunden abbrechen", true);

  MakeLabel(g, "Datenbankpfad", 4, 112, 56);
  DatenbankpfadEdit = MakeEdit(g, 116, 56, 357, "[IP oder Domain]/[Port]:[Pfad der IB-Datei]", false);
  MakeLabel(g, "Report-Prozesse (max.)", 477, 608, 56);
  ReportPoolEdit = MakeEdit(g, 612, 56, 35, "Maximale Anzahl gleichzeitig abrufbarer Reports", true);

  MakeLabel(g, "Sicherheitsschlüssel", 4, 112, 83);
  SicherheitsschluesselEdit = MakeEdit(g, 116, 83, 357, "Webplattform-Sicherheitsschlüssel", false);
  // Hidden by default: people look over the administrator's shoulder.
  SicherheitsschluesselEdit->setEchoMode(QLineEdit::Password);
  // The eye sits inside the edit's trailing end; being checkable, its toggled signal switches
  // between hidden and shown key.
  SchluesselAnzeigenAction = SicherheitsschluesselEdit->addAction(MakeEyeIcon(palette().color(QPalette::Text), false),
                                                                  QLineEdit::TrailingPosition);
  SchluesselAnzeigenAction->setCheckable(true);
  SchluesselAnzeigenAction->setToolTip(QString::fromUtf8("Schlüssel anzeigen"));
  // The icon is redrawn in the palette's text colour at each toggle, crossed while the key is
  // shown, and the tooltip names the next action.
  connect(SchluesselAnzeigenAction, &QAction::toggled, this, [this](bool shown) {
    SicherheitsschluesselEdit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    SchluesselAnzeigenAction->setIcon(MakeEyeIcon(palette().color(QPalette::Text), shown));
    SchluesselAnzeigenAction->setToolTip(QString::fromUtf8(shown ? "Schlüssel verbergen" : "Schlüssel anzeigen"));
  });
  MakeLabel(g, "Prozess-Warteschlange", 477, 608, 83);
  ReportJobsEdit =
      MakeEdit(g, 612, 83, 35, "Maximale Anzahl pro Prozess einzureihender Reports (Generierung nacheinander)", true);

  EventsCheckBox = MakeCheckBox(g, "Events", 116, 110, 57, "Datenbank-Events verarbeiten");
  AutoUpdateCheckBox =
      MakeCheckBox(g, "Auto-Update", 177, 110, 155, "TARVOserver bei verfügbarem Update automatisch aktualisieren");
  TestseitePublicCheckBox =
      MakeCheckBox(g, "Testseite öffentlich", 342, 110, 112,
                   "Testseite für andere Rechner sichtbar schalten (nicht im Produktbetrieb aktivieren!)");
  UpdateTestCheckBox =
      MakeCheckBox(g, "Update-Test", 460, 110, 82, "Update trotz aktuellster Version erneut installieren");
  DevModeCheckBox = MakeCheckBox(g, "Entwicklermodus", 548, 110, 101,
                                 "Verbindung zu lokal installierter Webplattform (nur für Entwicklung!)");
  DienstCheckBox =
      MakeCheckBox(g, "Windows-Dienst", 116, 133, 531,
                   "Guardian-Dienst zum automatischen Start des TARVOservers installieren (z.B. nach Server-Neustart)");
  // The update's boxes and button are enabled by WireAutoUpdate(), which
  // connects their handlers once the update's timer exists.
  for (QCheckBox* box : {AutoUpdateCheckBox, UpdateTestCheckBox}) box->setEnabled(false);

  ButtonStart = MakeButton(client, "Starten", 8, 175, "Webplattform-Kommunikation aktivieren");
  ButtonStop = MakeButton(client, "Anhalten", 175, 175, "Webplattform-Kommunikation deaktivieren");
  ButtonOpenBrowser =
      MakeButton(client, "Testseite", 342, 175, "Testseite mit Statusinformationen im Browser aufrufen");
  ButtonCheckForUpdate = MakeButton(client, "Auf Update prüfen", 510, 175, "Auf verfügbares TARVOserver-Update prüfen");
  ButtonCheckForUpdate->setEnabled(false);  // see WireAutoUpdate()
  Fortschrittsbalken = new QProgressBar(client);
  Fortschrittsbalken->setGeometry(9, 207, 493, 23);
  Fortschrittsbalken->setRange(0, 100);
  Fortschrittsbalken->setValue(0);
  Fortschrittsbalken->setTextVisible(false);
  ButtonEnde = MakeButton(client, "Beenden", 510, 206, "TARVOserver-Anwendung beenden");
  DatenbankStatusLabel = new QLabel(client);
  DatenbankStatusLabel->setGeometry(9, 237, 662, 17);
  DatenbankStatusLabel->setTextFormat(Qt::PlainText);

  auto* bar = statusBar();
  bar->setFixedHeight(19);
  bar->setSizeGripEnabled(false);
  bar->setToolTip("Reports: Aktiv / Wartend");
  // A width of 0 marks the last label: it gets no fixed width and stretch factor 1, so it takes
  // what the other five (470 pixels together) leave.
  const int widths[6] = {70, 90, 120, 80, 110, 0};
  const char* texts[6] = {"Version x.x", "ANGEHALTEN",     "Verbindungen: 0",
                          "Events: 0",   "Reports: 0 / 0", "Update verfügbar!"};
  // RefreshUI writes these labels by index: 0 version, 1 state, 2 connections, 3 events, 4
  // reports, 5 update notice.
  for (int i = 0; i < 6; ++i) {
    Statuszeile[i] = new QLabel(QString::fromUtf8(texts[i]), bar);
    if (widths[i] > 0) Statuszeile[i]->setFixedWidth(widths[i]);
    bar->addWidget(Statuszeile[i], widths[i] > 0 ? 0 : 1);
  }

  // Created stopped with a one-minute interval; SetGuardTimer starts and stops it at the host's
  // request.
  DBGuardTimer = new QTimer(this);
  DBGuardTimer->setInterval(60000);
  connect(DBGuardTimer, &QTimer::timeout, this, [this] { FHost->DBGuardTimerTimer(); });

  // The tray icon stays hidden while the window is shown; closeEvent shows it and TrayIconClick
  // hides it again.
  TrayIcon = new QSystemTrayIcon(windowIcon(), this);
  TrayIcon->setToolTip("TARVOserver");
  TrayMenu = new QMenu(this);
  connect(TrayMenu->addAction(QString::fromUtf8("Öffnen")), &QAction::triggered, this, [this] { TrayIconClick(); });
  connect(TrayMenu->addAction(QString::fromUtf8("Testseite öffnen")), &QAction::triggered, this,
          [this] { ButtonOpenBrowserClick(); });
  TrayMenu->addSeparator();
  connect(TrayMenu->addAction(QString::fromUtf8("Beenden")), &QAction::triggered, this, [this] { ButtonEndeClick(); });
  TrayIcon->setContextMenu(TrayMenu);
  TrayIcon->hide();

  connect(ButtonStart, &QPushButton::clicked, this, [this] { ButtonStartClick(); });
  connect(ButtonStop, &QPushButton::clicked, this, [this] { ButtonStopClick(); });
  connect(ButtonOpenBrowser, &QPushButton::clicked, this, [this] { ButtonOpenBrowserClick(); });
  connect(ButtonEnde, &QPushButton::clicked, this, [this] { ButtonEndeClick(); });
  // setCurrentIndex in RefreshUI fires this signal too; LogComboBoxChange ignores it through
  // Refreshing.
  connect(LogComboBox, &QComboBox::currentIndexChanged, this, [this](int) { LogComboBoxChange(); });
  // toggled, not clicked: a box changed by the program runs its handler
  // too (RefreshUI's changes are ignored through Refreshing).
  connect(EventsCheckBox, &QCheckBox::toggled, this, [this](bool) { EventsCheckBoxClick(); });
  connect(TestseitePublicCheckBox, &QCheckBox::toggled, this, [this](bool) { TestseitePublicCheckBoxClick(); });
  connect(DevModeCheckBox, &QCheckBox::toggled, this, [this](bool) { DevModeCheckBoxClick(); });
  connect(DienstCheckBox, &QCheckBox::toggled, this, [this](bool) { DienstCheckBoxClick(); });
  // A single click (Trigger) or a double click opens the window; the context menu reason is left
  // to the menu set above.
  connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) TrayIconClick();
  });
}

template <typename F>
void THauptForm::Guarded(F&& handler) {
  // Whatever the handler throws is reported through the host and swallowed here, so a failing
  // button never unwinds into Qt's event loop.
  try {
    handler();
  } catch (const std::exception& e) {
    FHost->ReportError(e);
  } catch (...) {
    // An exception that is not a std::exception carries no text, so the user gets a generic
    // message pointing to the log file.
    FHost->ReportError("Unknown error", "Der Vorgang ist fehlgeschlagen. Einzelheiten stehen in tarvoserver.log.");
  }
}

// winId() makes Qt create the native window if it does not exist yet; the handle is passed on as a
// plain integer.
std::uintptr_t THauptForm::WindowHandle() const { return static_cast<std::uintptr_t>(winId()); }

HostSettingsFields THauptForm::ReadSettingsFields() const {
  HostSettingsFields f;
  // Values are taken exactly as typed; no field is checked here.
  f.Port = S(TarvoServerPortEdit->text());
  f.Sicherheitsschluessel = S(SicherheitsschluesselEdit->text());
  f.ReportTimeout = S(ReportTimeoutEdit->text());
  f.ReportPool = S(ReportPoolEdit->text());
  f.ReportJobs = S(ReportJobsEdit->text());
  f.WarnLevel = S(WarnLevelEdit->text());
  f.Datenbankpfad = S(DatenbankpfadEdit->text());
  // currentIndex() is -1 when nothing is selected; that is sent as index 0.
  f.LogLevelIndex = LogComboBox->currentIndex() < 0 ? 0 : LogComboBox->currentIndex();
  return f;
}

// The log level is not set here: RefreshUI takes it from the configuration.
void THauptForm::ShowSettingsFields(const HostSettingsFields& f) {
  TarvoServerPortEdit->setText(Q(f.Port));
  SicherheitsschluesselEdit->setText(Q(f.Sicherheitsschluessel));
  ReportTimeoutEdit->setText(Q(f.ReportTimeout));
  ReportPoolEdit->setText(Q(f.ReportPool));
  ReportJobsEdit->setText(Q(f.ReportJobs));
  WarnLevelEdit->setText(Q(f.WarnLevel));
  DatenbankpfadEdit->setText(Q(f.Datenbankpfad));
}

void THauptForm::RefreshUI() {
  // A nested call (through the processEvents at the end, or a handler fired by a setChecked below)
  // returns at once instead of refreshing inside a refresh.
  if (Refreshing) return;
  Refreshing = true;
  struct Clear {
    bool& flag;
    // Clear resets the flag when the scope ends, also when something below throws, so the window
    // cannot stay stuck in refresh mode.
    ~Clear() { flag = false; }
  } clear{Refreshing};

  const auto& k = Konfiguration();
  LogComboBox->setCurrentIndex(ServerHost::LogLevelIndexFromConfiguration());

  const bool active = FHost->Active();
  ButtonStart->setEnabled(!active);
  ButtonStop->setEnabled(active);
  for (QLineEdit* edit : {TarvoServerPortEdit, SicherheitsschluesselEdit, ReportTimeoutEdit, ReportPoolEdit,
                          ReportJobsEdit, WarnLevelEdit, DatenbankpfadEdit}) {
    // The original tooltip is saved once in "designHint"; afterwards an edit whose read-only state
    // already matches is skipped, so colours and tooltip change only when the server starts or
    // stops.
    if (edit->isReadOnly() == active && edit->property("designHint").isValid()) continue;
    if (!edit->property("designHint").isValid()) edit->setProperty("designHint", edit->toolTip());
    edit->setReadOnly(active);
    // A locked field looks locked (the window's colour, not the edit's) and
    // says why in its tooltip.
    QPalette look = edit->palette();
    // The colours come from the window's palette, not the edit's changed one, so unlocking
    // restores the normal Base and Text colours; e.g. active → Window/PlaceholderText, inactive →
    // Base/Text.
    look.setColor(QPalette::Base, active ? palette().color(QPalette::Window) : palette().color(QPalette::Base));
    look.setColor(QPalette::Text,
                  active ? palette().color(QPalette::PlaceholderText) : palette().color(QPalette::Text));
    edit->setPalette(look);
    const QString hint = edit->property("designHint").toString();
    // A locked field's tooltip is its own hint, a line break and kLockedHint; unlocked it is the
    // hint alone.
    edit->setToolTip(active ? hint + "\n" + kLockedHint : hint);
  }

  // These setChecked calls fire the toggled handlers of Events, DevMode and Dienst, which return
  // because Refreshing is set; the update boxes listen to clicked, which setChecked does not emit.
  AutoUpdateCheckBox->setChecked(k.AutoUpdate);
  UpdateTestCheckBox->setChecked(k.UpdateTest);
  DevModeCheckBox->setChecked(k.DevMode);
  EventsCheckBox->setChecked(k.Events);
  DienstCheckBox->setChecked(k.Dienst);
  if (k.Dienst) {
    const QString full = QString::fromUtf8("Windows-Dienst: %1 (Prüfintervall: %2 sek.) (Versuche: %3)")
                             .arg(Q(k.DienstName.get()))
                             .arg(k.FDienstInterval.get())
                             .arg(k.FDienstVersuche.get());
    // A long Mandant's name is shortened in the middle so that interval
    // and attempts stay in sight; the tooltip has the whole line.
    const QFontMetrics metrics(DienstCheckBox->font());
    const int room = DienstCheckBox->width() - 24 - metrics.horizontalAdvance(full) +
                     metrics.horizontalAdvance(Q(k.DienstName.get()));
    // At least 40 pixels are kept for the name even when the rest of the line alone overflows.
    DienstCheckBox->setText(QString::fromUtf8("Windows-Dienst: %1 (Prüfintervall: %2 sek.) (Versuche: %3)")
                                .arg(metrics.elidedText(Q(k.DienstName.get()), Qt::ElideMiddle, std::max(room, 40)))
                                .arg(k.FDienstInterval.get())
                                .arg(k.FDienstVersuche.get()));
    DienstCheckBox->setToolTip(full);
  } else {
    DienstCheckBox->setText("Windows-Dienst");
    DienstCheckBox->setToolTip(QString::fromUtf8(
        "Guardian-Dienst zum automatischen Start des TARVOservers installieren (z.B. nach Server-Neustart)"));
  }
  if (k.AutoUpdate) {
    const DateTime t = k.GetAutoUpdateTime();
    const bool readable = t.HasValidTime();
    // An unreadable time shows as 0:00; minutes are padded to two digits, e.g. hour 7, minute 5
    // becomes "7:05".
    AutoUpdateCheckBox->setText(
        QString("Auto-Update um %1:%2 Uhr").arg(readable ? t.hour : 0).arg(readable ? t.minute : 0, 2, 10, QChar('0')));
  } else {
    AutoUpdateCheckBox->setText("Auto-Update");
  }

  Statuszeile[0]->setText(Q("Version " + k.GetAppVersion()));
  Statuszeile[1]->setText(Q(FHost->StateText()));
  Statuszeile[2]->setText(QString("Verbindungen: %1").arg(FHost->Connections()));
  TrayIcon->setToolTip(
      QString("Port %1 -- %2 -- %3")
          .arg(TarvoServerPortEdit->text().trimmed(), Statuszeile[1]->text(), DatenbankpfadEdit->text().trimmed()));
  // Events lost since the start follow the running ones once there are any.
  const long dropped = FHost->DroppedEvents();
  Statuszeile[3]->setText(dropped > 0
                              ? QString("Events: %1 (verloren: %2)").arg(FHost->RunningEventTasks()).arg(dropped)
                              : QString("Events: %1").arg(FHost->RunningEventTasks()));
  Statuszeile[4]->setText(QString("Reports: %1 / %2").arg(FHost->ActiveReports()).arg(FHost->WaitingReports()));
  Statuszeile[5]->setText(UpdateAvailable ? QString::fromUtf8("Update verfügbar!") : QString());
  // While the platform is asked: a busy bar and a button that says so.
  const bool checking = FAutoUpdate->Checking;
  ButtonCheckForUpdate->setEnabled(!checking);
  ButtonCheckForUpdate->setText(QString::fromUtf8(checking ? "Prüfe auf Update …" : "Auf Update prüfen"));
  if (checking) {
    // A range of 0..0 makes QProgressBar show a busy indicator instead of a percentage.
    Fortschrittsbalken->setRange(0, 0);
    Statuszeile[5]->setText(QString::fromUtf8("Prüfe …"));
  } else {
    Fortschrittsbalken->setRange(0, 100);
    // Otherwise the bar shows the update's progress on the 0 to 100 scale set in BuildControls.
    Fortschrittsbalken->setValue(Fortschritt);
  }
  ShowDatabaseState();
  // The timer is touched only when its state differs from the setting, because start() on a
  // running timer would restart its minute at every refresh.
  if (k.AutoUpdate != AutoUpdateTimer->isActive()) {
    if (k.AutoUpdate)
      AutoUpdateTimer->start();
    else
      AutoUpdateTimer->stop();
  }

  // Keeps the window painted during long work on the GUI thread; input is
  // left for later so that no button runs in the middle of another.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Maps the host's database state to a line and a colour: grey while unchecked or being checked,
// green with the path when it answers, red with the problem when it does not.
void THauptForm::ShowDatabaseState() {
  const HostDatabaseState& d = FHost->DatabaseState();
  QString text;
  QString color;
  switch (d.Value) {
    case HostDatabaseState::State::Unchecked:
      text = QString::fromUtf8("Datenbank: wird nach dem Starten geprüft");
      color = palette().color(QPalette::PlaceholderText).name();
      break;
    case HostDatabaseState::State::Checking:
      text = QString::fromUtf8("Datenbank: wird geprüft …");
      color = palette().color(QPalette::PlaceholderText).name();
      break;
    case HostDatabaseState::State::Ok:
      text = QString::fromUtf8("Datenbank: antwortet (%1)").arg(Q(d.Path));
      color = "#007a29";
      break;
    case HostDatabaseState::State::Failed:
      text = QString::fromUtf8("Datenbank antwortet nicht: %1 – Datenbankpfad prüfen")
                 .arg(Q(DatabaseProblem(d.Path, d.Error)));
      color = "#c00000";
      break;
  }
  const QFontMetrics metrics(DatenbankStatusLabel->font());
  // Elided in the middle to the label's width, so both the start and the end of a long path stay
  // visible.
  DatenbankStatusLabel->setText(metrics.elidedText(text, Qt::ElideMiddle, DatenbankStatusLabel->width()));
  // Restyling costs a polish of the label: only when the colour changes
  // (the refresh runs at every connection).
  if (DatenbankStatusLabel->property("shownColor").toString() != color) {
    DatenbankStatusLabel->setStyleSheet("color: " + color);
    DatenbankStatusLabel->setProperty("shownColor", color);
  }
  // A failure's tooltip adds the full path and the raw error beneath the possibly shortened line.
  DatenbankStatusLabel->setToolTip(
      d.Value == HostDatabaseState::State::Failed ? text + "\n" + Q(d.Path) + "\n" + Q(d.Error) : text);
}

void THauptForm::ShowNotice(const std::string& text) {
  // Balloons only while the window sits in the tray (icon visible) and never in session-0 mode.
  if (Session0() || !TrayIcon->isVisible()) return;
  // Messages use '\r' as line breaks; the balloon gets '\n' instead.
  TrayIcon->showMessage("TARVOserver", Q(text).replace('\r', '\n'), QSystemTrayIcon::Warning);
}

void THauptForm::FocusField(SettingsField field) {
  if (QLineEdit* edit = FieldEdit(field)) {
    edit->setFocus(Qt::OtherFocusReason);
    // The whole text is selected so that typing replaces the value the host complained about.
    edit->selectAll();
  }
}

QLineEdit* THauptForm::FieldEdit(SettingsField field) const {
  switch (field) {
    case SettingsField::Port:
      return TarvoServerPortEdit;
    case SettingsField::WarnLevel:
      return WarnLevelEdit;
    case SettingsField::ReportTimeout:
      return ReportTimeoutEdit;
    case SettingsField::Datenbankpfad:
      return DatenbankpfadEdit;
    case SettingsField::ReportPool:
      return ReportPoolEdit;
    case SettingsField::Sicherheitsschluessel:
      return SicherheitsschluesselEdit;
    case SettingsField::ReportJobs:
      return ReportJobsEdit;
  }
  // Reached only for a value outside the enumerators; FocusField then does nothing.
  return nullptr;
}

void THauptForm::ShowError(const std::string& message) {
  // The host has logged the message already; in session-0 mode that is all.
  if (Session0()) return;
  Dialogs().MessageDlg(Q(message), TDialogs::Kind::Error, {TDialogs::Button::OK});
}

void THauptForm::RunOnGuiThread(std::function<void()> call) {
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

// start() on a running timer restarts its 60-second interval.
void THauptForm::SetGuardTimer(bool enabled) {
  if (enabled)
    DBGuardTimer->start();
  else
    DBGuardTimer->stop();
}

// True only for Yes; No or any other result of the dialog counts as no.
bool THauptForm::AskYesNo(const QString& question) {
  return Dialogs().MessageDlg(question, TDialogs::Kind::Confirmation, {TDialogs::Button::Yes, TDialogs::Button::No}) ==
         TDialogs::Button::Yes;
}

void THauptForm::ButtonStartClick() {
  Guarded([this] { FHost->ButtonStartClick(); });
}

void THauptForm::ButtonStopClick() {
  Guarded([this] { FHost->ButtonStopClick(); });
}

void THauptForm::ButtonOpenBrowserClick() {
  Guarded([this] {
    // The server is started first so that the test page has something to answer; the URL uses the
    // port exactly as typed in the field.
    FHost->ButtonStartClick();
    const QString url = "http://localhost:" + TarvoServerPortEdit->text();
    if (Session0()) {
      LogInfo("No browser in session 0: " + S(url));
      return;
    }
    QDesktopServices::openUrl(QUrl(url));
  });
}

void THauptForm::ButtonEndeClick() {
  if (!AskYesNo(kEndQuestion)) return;
  // The host prepares the end before the event loop is told to stop.
  FHost->PrepareEnd();
  // exit, not quit: quit first closes the windows, and the close box of
  // this one only sends it to the tray, which would cancel the end.
  QCoreApplication::exit(0);
}

void THauptForm::EndSession(const std::string& reason) {
  FHost->EndSession(reason);
  QCoreApplication::exit(0);
}

void THauptForm::LogComboBoxChange() {
  // Set by RefreshUI's setCurrentIndex; only a user's choice reaches the host.
  if (Refreshing) return;
  Guarded([this] { FHost->ApplySettings(); });
  // The refresh sets the combo back from the configuration, showing the level the host actually
  // applied.
  RefreshUI();
}

void THauptForm::EventsCheckBoxClick() {
  if (Refreshing) return;
  const bool on = EventsCheckBox->isChecked();
  Guarded([&] { FHost->SetEvents(on); });
  // Only a warning: events stay on, and names consisting only of blanks count as none.
  if (on && Trim(Konfiguration().EventsNames.get()).empty())
    Dialogs().MessageDlg(QString::fromUtf8("Events sind eingeschaltet, aber es sind keine Event-Namen eingetragen "
                                           "(EVENTS-NAMES in tarvoserver.ini). Bis die Webplattform sie überträgt, "
                                           "werden keine Datenbank-Events weitergeleitet."),
                         TDialogs::Kind::Information, {TDialogs::Button::OK});
  RefreshUI();
}

void THauptForm::TestseitePublicCheckBoxClick() {
  // No Refreshing check is needed: RefreshUI never sets this box.
  const bool on = TestseitePublicCheckBox->isChecked();
  if (on && Dialogs().MessageDlg(kTestseiteQuestion, TDialogs::Kind::Warning,
                                 {TDialogs::Button::Yes, TDialogs::Button::Cancel}) != TDialogs::Button::Yes) {
    // setChecked(false) fires toggled again, and that second run stores false in the
    // configuration.
    TestseitePublicCheckBox->setChecked(false);  // runs this handler again, unticked
    return;
  }
  Konfiguration().TestseitePublic = on;
}

void THauptForm::DevModeCheckBoxClick() {
  if (Refreshing) return;
  auto& k = Konfiguration();
  const bool on = DevModeCheckBox->isChecked();
  if (on) {
    if (Dialogs().MessageDlg(kDevModeQuestion, TDialogs::Kind::Warning,
                             {TDialogs::Button::Yes, TDialogs::Button::Cancel}) != TDialogs::Button::Yes) {
      // The re-entered handler stores DevMode = false and applies the settings.
      DevModeCheckBox->setChecked(false);  // runs this handler again, unticked
      return;
    }
    // The dialog is prefilled with the current URL; the answer is trimmed before it is stored.
    const QString url =
        Dialogs().InputBox("Entwicklermodus", "URL der lokalen Webplattform:", Q(k.FDevWebplattformURL.get()));
    k.SetDevWebplattformURL(Trim(S(url)));
  }
  k.DevMode = on;
  Guarded([this] { FHost->ApplySettings(); });
}

void THauptForm::DienstCheckBoxClick() {
  if (Refreshing) return;
  auto& k = Konfiguration();
  // InstallService may set Dienst back to false (cancelled or failed); the file saved below and
  // the refresh then show that value.
  k.Dienst = DienstCheckBox->isChecked();
  if (k.Dienst)
    InstallService();
  else
    RemoveService();
  std::string why;
  if (!k.SaveToFile(&why)) LogError("Saving tarvoserver.ini failed: " + why);
  // RefreshUI sets the box from k.Dienst; its own toggled signal is ignored through Refreshing.
  RefreshUI();
}

void THauptForm::InstallService() {
  auto& k = Konfiguration();
  if (Dialogs().MessageDlg(DienstQuestion(k.FDienstInterval.get(), k.FDienstVersuche.get()),
                           TDialogs::Kind::Confirmation,
                           {TDialogs::Button::Yes, TDialogs::Button::Cancel}) != TDialogs::Button::Yes) {
    // Cancelling the question leaves Dienst false, so the refresh unticks the box.
    k.Dienst = false;
    return;
  }
  // What the dialog may change, for a name that cannot be installed.
  const std::string oldName = k.DienstName.get();
  const int32_t oldInterval = k.FDienstInterval.get();
  const int32_t oldVersuche = k.FDienstVersuche.get();
  {
    // The form lives only in this block, so it is gone before the installation and its message
    // boxes run.
    TDienstForm form(this, &Dialogs());
    if (!Dialogs().ShowModal(form)) {
      k.Dienst = false;
      return;
    }
  }
  auto fail = [&](const std::string& why) {
    k.Dienst = false;
    LogError("Dienst konnte nicht installiert werden [" + why + "]");
    Dialogs().MessageDlg(QString::fromUtf8("Dienst konnte nicht installiert werden:\rsiehe tarvoserver.log"),
                         TDialogs::Kind::Error, {TDialogs::Button::OK});
  };
  const std::string name = k.DienstName.get();
  try {
    // Success is only the exact result text "OK"; any other text is treated as the failure reason.
    const TServiceInstaller::Result result = FServiceInstaller.Install(name);
    LogToolOutput(name, result);
    if (result.Text != "OK") {
      fail(result.Text);
      return;
    }
    LogInfo("Dienst erfolgreich installiert [" + name + "]");
    Dialogs().MessageDlg(QString::fromUtf8("Dienst erfolgreich installiert:\r") + Q(Breakable(name)),
                         TDialogs::Kind::Information, {TDialogs::Button::OK});
  } catch (const EServiceName& e) {
    // Nothing was started: the settings stay as they were.
    k.DienstName = oldName;
    k.FDienstInterval = oldInterval;
    k.FDienstVersuche = oldVersuche;
    fail(e.what());
  } catch (const std::exception& e) {
    // Other errors keep the values from the dialog; only Dienst is reset by fail.
    fail(e.what());
  }
}

void THauptForm::LogToolOutput(const std::string& name, const TServiceInstaller::Result& result) {
  // On failure the detail comes first, then each line of the tool's output, all at error level; on
  // success the output lines go to the info level and the detail is not logged.
  const bool ok = result.Text == "OK";
  if (!ok && !result.Detail.empty()) LogError("Dienst " + name + ": " + result.Detail);
  for (const std::string& line : result.Output) {
    if (ok)
      LogInfo("Dienst " + name + ": " + line);
    else
      LogError("Dienst " + name + ": " + line);
  }
}

void THauptForm::RemoveService() {
  auto fail = [&](const std::string& why) {
    LogError("Dienst konnte nicht entfernt werden [" + why + "]");
    Dialogs().MessageDlg(QString::fromUtf8("Dienst konnte nicht entfernt werden:\rsiehe tarvoserver.log"),
                         TDialogs::Kind::Error, {TDialogs::Button::OK});
  };
  // The name comes from the configuration; the uninstall result is judged as in InstallService,
  // with "OK" the only success.
  const std::string name = Konfiguration().DienstName.get();
  try {
    const TServiceInstaller::Result result = FServiceInstaller.Uninstall(name);
    LogToolOutput(name, result);
    if (result.Text != "OK") {
      fail(result.Text);
      return;
    }
    LogInfo("Dienst erfolgreich entfernt [" + name + "]");
    Dialogs().MessageDlg(QString::fromUtf8("Dienst erfolgreich entfernt:\r") + Q(Breakable(name)),
                         TDialogs::Kind::Information, {TDialogs::Button::OK});
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void THauptForm::TrayIconClick() {
  // showNormal brings the window back from the minimised, hidden state that closeEvent left it in.
  showNormal();
  TrayIcon->hide();
  raise();
  activateWindow();
}

void THauptForm::closeEvent(QCloseEvent* event) {
  // The close is always refused, so the window object and the server outlive the close box.
  event->ignore();
  if (!Session0() && !QSystemTrayIcon::isSystemTrayAvailable()) {
    // A desktop without a notification area could never bring a hidden
    // window back: it stays reachable as a minimised window instead.
    LogInfo("No system tray available; the window is minimised instead");
    showMinimized();
    return;
  }
  // Hidden and marked minimised, it leaves the taskbar; the tray icon is then the way back. In
  // session-0 mode this branch runs even without a tray.
  hide();
  setWindowState(windowState() | Qt::WindowMinimized);
  TrayIcon->show();
}

TAutoUpdateOptions THauptForm::UpdateOptions(const std::string& basisPfad) {
  TAutoUpdateOptions o;
  o.Session0 = tarvo::IsSession0();
  // The configuration's folder is the program's folder.
  o.ProgramFolder = basisPfad;
  while (o.ProgramFolder.size() > 1 && o.ProgramFolder.back() == '/') o.ProgramFolder.pop_back();
  return o;
}

void THauptForm::WireAutoUpdate() {
  // RefreshUI uses this timer, so no refresh may run before this function; the constructor calls
  // it right after BuildControls.
  AutoUpdateTimer = new QTimer(this);
  AutoUpdateTimer->setInterval(60000);
  connect(AutoUpdateTimer, &QTimer::timeout, this, [this] { AutoUpdateTimerTimer(); });
  ButtonCheckForUpdate->setEnabled(true);
  AutoUpdateCheckBox->setEnabled(true);
  UpdateTestCheckBox->setEnabled(true);
  connect(ButtonCheckForUpdate, &QPushButton::clicked, this, [this] { ButtonCheckForUpdateClick(); });
  // clicked, not toggled: only a user's click reaches the update; RefreshUI's setChecked does not.
  connect(AutoUpdateCheckBox, &QCheckBox::clicked, this, [this] { AutoUpdateCheckBoxClick(); });
  connect(UpdateTestCheckBox, &QCheckBox::clicked, this, [this] { UpdateTestCheckBoxClick(); });
}

void THauptForm::ButtonCheckForUpdateClick() {
  Guarded([this] { FAutoUpdate->ButtonCheckForUpdateClick(); });
}

void THauptForm::AutoUpdateCheckBoxClick() {
  Guarded([this] { FAutoUpdate->AutoUpdateCheckBoxClick(AutoUpdateCheckBox->isChecked()); });
}

void THauptForm::UpdateTestCheckBoxClick() {
  Guarded([this] { FAutoUpdate->UpdateTestCheckBoxClick(UpdateTestCheckBox->isChecked()); });
}

void THauptForm::AutoUpdateTimerTimer() {
  Guarded([this] { FAutoUpdate->AutoUpdateTimerTimer(); });
}

bool THauptForm::event(QEvent* event) {
  // The refresh asked for by connection threads is consumed here and not passed to QMainWindow.
  if (event->type() == static_cast<QEvent::Type>(CM_REFRESH_UI)) {
    FHost->HandleRefreshMessage();
    return true;
  }
  return QMainWindow::event(event);
}

}  // namespace tarvo::server
