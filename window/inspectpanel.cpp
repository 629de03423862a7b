// SPDX-License-Identifier: GPL-3.0-or-later
#include "inspectpanel.h"

#include "commandmanager.h"
#include "metersession.h"
#include "partrecord.h"
#include "readinglog.h"
#include "readingvalue.h"
#include "verdict.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace km {

namespace {

// The interval clock while polling back to back: the watch for a reply that never comes
// (about ten polls' wire time), as `km305 inspect` has it.
constexpr int kBackToBackWatchMs = 200;
// Parts kept in the list; the counts go on.
constexpr int kPartsShown = 500;
// Runs the window's Inspect mode. While active it keeps the meter session polling back to back and
// feeds each decoded panel reading to the capture rule. On a capture it builds a PartRecord,
// judges it against the limits, and shows it on a coloured banner and in a capped parts list, then
// updates the counts and rings the bell. SetActive saves the session's interval and logging on
// entry and restores them on exit; readingDecoded ends with pollNext, so each reply asks for the
// next. Scanned IDs queue in FPendingIds and are taken one per captured part, oldest first;
// FPattern numbers a part when the queue is empty.
constexpr int kBellGapMs = 180;

// A banner state's word and colours; an invalid background makes setBanner use the palette's Base
// and Text colours instead.
struct BannerLook {
    const char* word;
    QColor background; // invalid: the palette's own
    QColor text;
};

// Open breaks out of the switch to the final return, so it shares the plain OPEN look with any
// value the switch does not list.
BannerLook lookOf(TInspectPanel::Banner b) {
    switch (b) {
    case TInspectPanel::Banner::Pass:
        return {"PASS", QColor(0x1b, 0x7f, 0x2a), Qt::white};
    case TInspectPanel::Banner::Fail:
        return {"FAIL", QColor(0xc6, 0x28, 0x28), Qt::white};
    case TInspectPanel::Banner::Unstable:
        return {"UNSTABLE", QColor(0xf0, 0xb0, 0x00), Qt::black};
    case TInspectPanel::Banner::Captured:
        return {"CAPTURED", QColor(0x3a, 0x5f, 0x9f), Qt::white};
    case TInspectPanel::Banner::Waiting:
        return {"WAITING", {}, {}};
    case TInspectPanel::Banner::Open:
        break;
    }
    return {"OPEN", {}, {}};
}

} // namespace

// FClock starts here, so every capture reading's time is in milliseconds since the panel was made.
// The default sound rings three times for Fail and twice for Unstable. Every other verdict, None
// included, rings once.
TInspectPanel::TInspectPanel(MeterSession& session, QWidget* parent) : QWidget(parent), FSession(session) {
    setObjectName(QStringLiteral("pnlInspect"));
    FClock.start();
    playSound = [](PartRecord::Verdict v) {
        RingBell(v == PartRecord::Verdict::Fail ? 3 : v == PartRecord::Verdict::Unstable ? 2 : 1);
    };

    buildBanner();
    QHBoxLayout* idRow = buildIdRow();
    lblCounts = new QLabel(this);
    lblCounts->setObjectName(QStringLiteral("lblCounts"));
    lblCounts->setAccessibleName(QStringLiteral("Part counts"));
    lblNotice = new QLabel(this);
    lblNotice->setObjectName(QStringLiteral("lblInspectNotice"));
    lblNotice->setWordWrap(true);
    lblNotice->setAccessibleName(QStringLiteral("Inspect notice"));
    lblNotice->hide(); // its row goes to the parts list while there is nothing to say

    lstParts = new QTreeWidget(this);
    lstParts->setObjectName(QStringLiteral("lstParts"));
    lstParts->setAccessibleName(QStringLiteral("Last parts"));
    lstParts->setRootIsDecorated(false);
    lstParts->setUniformRowHeights(true);
    lstParts->setHeaderLabels({QStringLiteral("#"), QStringLiteral("Part ID"), QStringLiteral("Value"),
                               QStringLiteral("Verdict"), QStringLiteral("Settle s"),
                               QStringLiteral("Time")});
    lstParts->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    lstParts->header()->setStretchLastSection(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(4);
    layout->addWidget(lblVerdict, 3);
    layout->addWidget(lblDetail);
    layout->addLayout(idRow);
    layout->addWidget(lblCounts);
    layout->addWidget(lblNotice);
    layout->addWidget(lstParts, 2);
    // btnClearParts is looked up by object name, so buildIdRow must already have created it; the
    // tab order then runs from the ID row into the parts list.
    setTabOrder(findChild<QPushButton*>(QStringLiteral("btnClearParts")), lstParts);

    // These run last because they touch the labels and the list built above.
    wireSession();
    setBanner(Banner::Open, QStringLiteral("Place the probes on a part"));
    showCounts();
}

// The banner gets stretch 3 against the list's 2 in the constructor's layout, so it takes the
// larger share of spare height.
void TInspectPanel::buildBanner() {
    lblVerdict = new QLabel(this);
    lblVerdict->setObjectName(QStringLiteral("lblVerdict"));
    lblVerdict->setAlignment(Qt::AlignCenter);
    lblVerdict->setAutoFillBackground(true);
    lblVerdict->setMinimumHeight(72);
    QFont big = lblVerdict->font();
    big.setPointSize(40);
    big.setBold(true);
    lblVerdict->setFont(big);
    lblVerdict->setAccessibleName(QStringLiteral("Verdict"));

    lblDetail = new QLabel(this);
    lblDetail->setObjectName(QStringLiteral("lblDetail"));
    lblDetail->setAlignment(Qt::AlignCenter);
    QFont mid = lblDetail->font();
    mid.setPointSize(14);
    lblDetail->setFont(mid);
    lblDetail->setAccessibleName(QStringLiteral("Last part"));
}

// The Part ID field, the next ID, Sound and Clear parts, in one row.
QHBoxLayout* TInspectPanel::buildIdRow() {
    auto* idLabel = new QLabel(QStringLiteral("Part ID:"), this);
    edtPartId = new QLineEdit(this);
    edtPartId->setObjectName(QStringLiteral("edtPartId"));
    edtPartId->setAccessibleName(QStringLiteral("Part ID"));
    edtPartId->setPlaceholderText(QStringLiteral("scan or type, then Enter"));
    edtPartId->setToolTip(QStringLiteral("The next part's ID: a barcode scanner types it and Enter.\n"
                                         "Without one the part is numbered."));
    idLabel->setBuddy(edtPartId);
    connect(edtPartId, &QLineEdit::returnPressed, this, &TInspectPanel::partIdEntered);
    lblNextId = new QLabel(this);
    lblNextId->setObjectName(QStringLiteral("lblNextId"));
    lblNextId->setAccessibleName(QStringLiteral("Next part ID"));

    cbSound = new QCheckBox(QStringLiteral("Sound"), this);
    cbSound->setObjectName(QStringLiteral("cbSound"));
    cbSound->setChecked(true);
    cbSound->setToolTip(
        QStringLiteral("A short sound per verdict: one beep for PASS, three for FAIL, two for "
                       "unstable."));
    auto* btnClear = new QPushButton(QStringLiteral("Clear parts"), this);
    btnClear->setObjectName(QStringLiteral("btnClearParts"));
    btnClear->setToolTip(QStringLiteral("Forgets the parts listed and their counts."));
    connect(btnClear, &QPushButton::clicked, this, &TInspectPanel::Clear);

    auto* idRow = new QHBoxLayout;
    idRow->addWidget(idLabel);
    idRow->addWidget(edtPartId, 2);
    idRow->addWidget(lblNextId, 2);
    idRow->addWidget(cbSound);
    idRow->addWidget(btnClear);
    setTabOrder(edtPartId, cbSound);
    setTabOrder(cbSound, btnClear);
    return idRow;
}

// Each connection uses this panel as its context, so Qt drops it when the panel is destroyed. The
// closed handler always resets the rule but changes the banner only while active.
void TInspectPanel::wireSession() {
    connect(&FSession, &MeterSession::readingDecoded, this, &TInspectPanel::readingDecoded);
    // What happened while the meter was silent or gone went unseen.
    connect(&FSession, &MeterSession::meterSilent, this, [this] {
        FRule.interrupted();
        if (FActive)
            showNotice(QStringLiteral("The meter does not answer: no part is captured until it does."));
    });
    connect(&FSession, &MeterSession::closed, this, [this] {
        FRule.interrupted();
        if (FActive) setBanner(Banner::Open, QStringLiteral("Not connected"));
    });
    // A reconnect while inspecting restarts the back-to-back polling that pollNext stopped doing
    // while the link was down.
    connect(&FSession, &MeterSession::connected, this, [this] {
        if (FActive) pollNext();
    });
}

// Leaving the mode here gives the session back the interval and logging saved on entry, even when
// the panel goes away while inspecting.
TInspectPanel::~TInspectPanel() {
    if (FActive) SetActive(false);
}

// A whole new rule replaces the old one, so any reading it was settling is forgotten.
void TInspectPanel::SetCaptureOptions(const capture::Options& options) {
    FRule = capture::CaptureRule(options);
}

void TInspectPanel::SetMuted(bool muted) {
    cbSound->setChecked(!muted);
}

bool TInspectPanel::Muted() const {
    return !cbSound->isChecked();
}

// The early return keeps a second activation from saving kBackToBackWatchMs as the interval to
// restore. For example, an interval of 1000 ms becomes 200 ms on entry and 1000 ms again on exit.
void TInspectPanel::SetActive(bool active) {
    if (active == FActive) return;
    FActive = active;
    if (active) {
        FSavedInterval = FSession.Interval();
        FSavedLogging = FSession.Logging();
        FSession.SetLogging(false);
        FSession.SetInterval(kBackToBackWatchMs);
        FRule.interrupted(); // nothing seen before counts towards a capture
        setBanner(Banner::Open, QStringLiteral("Place the probes on a part"));
        edtPartId->setFocus();
        pollNext();
    } else {
        FSession.SetInterval(FSavedInterval);
        FSession.SetLogging(FSavedLogging);
        // The interval clock's pace again from its next tick.
        if (FSession.Connected()) FSession.SamplingTimer().start();
    }
}

// Restarting the sampling timer makes the watch count from this poll. A poll is sent only when no
// command is queued, so a reply still due is not doubled.
void TInspectPanel::pollNext() {
    if (!FActive || !FSession.Connected()) return;
    FSession.SamplingTimer().start();
    if (FSession.CommandManager().Count() == 0) FSession.Poll();
}

// The state before feeding is kept so a move into Settling can be told apart from staying in it.
void TInspectPanel::readingDecoded() {
    if (!FActive) return;
    const TPanelState& panel = FSession.Panel();
    const capture::Reading r = captureReadingOf(panel, FClock.elapsed());
    const capture::CaptureRule::State before = FRule.state();
    const capture::CaptureRule::Step step = FRule.feed(r);
    switch (step.notice) {
    case capture::Notice::Hold:
        showNotice(
            QStringLiteral("The meter is on HOLD: no part is captured until it measures again (START)."));
        break;
    case capture::Notice::NotLifted:
        showNotice(
            QStringLiteral("The reading changed with no open reading since the last part: lift the probes "
                           "between parts (this part is not captured)."));
        break;
    case capture::Notice::RangeChanged:
        showNotice(
            QStringLiteral("The range changed while the part settled: its readings are taken from the new "
                           "range on."));
        break;
    case capture::Notice::LiftedUnsettled:
        showNotice(QStringLiteral("The probes left the part before it settled: nothing recorded."));
        setBanner(Banner::Open, QStringLiteral("Place the probes on a part"));
        break;
    case capture::Notice::None:
        break;
    }
    // A capture takes precedence. Otherwise the Waiting banner is set only on the reading that
    // enters Settling, not on each reading while it settles.
    if (step.capture) {
        record(*step.capture);
    } else if (FRule.state() == capture::CaptureRule::State::Settling &&
               before != capture::CaptureRule::State::Settling) {
        // The verdict of the last part stays until the next one is touched.
        setBanner(Banner::Waiting, QStringLiteral("Settling: %1 %2").arg(r.text, r.unit));
    }
    // Called for every reading, captured or not, so polling continues without the interval clock.
    pollNext();
}

// The field is cleared even when the text is blank, and blank input queues nothing. With A, B and
// C queued the label reads "Next part: A (+2 waiting)".
void TInspectPanel::partIdEntered() {
    const QString id = edtPartId->text().trimmed();
    edtPartId->clear();
    if (id.isEmpty()) return;
    FPendingIds.push_back(id);
    lblNextId->setText(QStringLiteral("Next part: %1%2")
                           .arg(FPendingIds.front())
                           .arg(FPendingIds.size() > 1
                                    ? QStringLiteral(" (+%1 waiting)").arg(FPendingIds.size() - 1)
                                    : QString()));
}

// Sequence numbers follow FParts, so they start again at 1 after Clear.
void TInspectPanel::record(const capture::Capture& c) {
    const TPanelState& panel = FSession.Panel();
    PartRecord r;
    r.sequence = FParts + 1;
    r.time = QDateTime::currentDateTime();
    r.rawOhms = c.ohms;
    r.display = c.text;
    r.unit = c.unit;
    // The offset and temperature are the record's own fields, which this method leaves as
    // PartRecord constructs them.
    r.correctedOhms = correctedValue(c.ohms, r.offsetOhms, r.temperature);
    r.limits = FLimits;
    r.verdict =
        partVerdict(c.kind, r.correctedOhms, FLimits, verdictFromPanel(panel.Comp, panel.Pass, panel.Fail));
    r.settleSeconds = double(c.settleMs()) / 1000.0;
    // A scanned ID, or one typed and not yet confirmed with Enter, belongs to this part.
    if (FPendingIds.empty() && !edtPartId->text().trimmed().isEmpty()) partIdEntered();
    // A queued ID is consumed by this part; with none queued, the pattern makes an ID from the
    // sequence number.
    if (!FPendingIds.empty()) {
        r.partId = FPendingIds.front();
        FPendingIds.pop_front();
    } else {
        r.partId = FPattern.make(r.sequence);
    }
    // After a capture the label shows only the next queued ID, without the waiting count
    // partIdEntered adds.
    lblNextId->setText(FPendingIds.empty() ? QString()
                                           : QStringLiteral("Next part: %1").arg(FPendingIds.front()));

    // A part with no verdict still counts in FParts and gets the CAPTURED banner, but it is in
    // none of the verdict counts.
    switch (r.verdict) {
    case PartRecord::Verdict::Pass:
        ++FPass;
        break;
    case PartRecord::Verdict::Fail:
        ++FFail;
        break;
    case PartRecord::Verdict::Unstable:
        ++FUnstable;
        break;
    case PartRecord::Verdict::None:
        break;
    }
    ++FParts;
    FRecords.push_back(r);
    const Banner b = r.verdict == PartRecord::Verdict::Pass       ? Banner::Pass
                     : r.verdict == PartRecord::Verdict::Fail     ? Banner::Fail
                     : r.verdict == PartRecord::Verdict::Unstable ? Banner::Unstable
                                                                  : Banner::Captured;
    setBanner(b, QStringLiteral("%1   %2 %3").arg(r.partId, r.display, r.unit));

    const QString verdict = partVerdictText(r.verdict);
    auto* item = new QTreeWidgetItem(
        {QString::number(r.sequence), r.partId, r.display + QLatin1Char(' ') + r.unit,
         verdict.isEmpty() ? QStringLiteral("-") : verdict, QString::number(r.settleSeconds, 'f', 2),
         r.time.toString(QStringLiteral("HH:mm:ss"))});
    // The newest part goes on top and the oldest rows fall off the bottom past kPartsShown.
    // FRecords gains one record per call, so removing its front once keeps it at kPartsShown too.
    lstParts->insertTopLevelItem(0, item);
    while (lstParts->topLevelItemCount() > kPartsShown)
        delete lstParts->takeTopLevelItem(lstParts->topLevelItemCount() - 1);
    if (FRecords.size() > size_t(kPartsShown)) FRecords.erase(FRecords.begin());
    showCounts();
    // A captured part clears any earlier notice.
    showNotice(QString());
    // No sound plays when muted or when playSound has been set to an empty function.
    if (playSound && !Muted()) playSound(r.verdict);
    emit recorded(r);
}

// The pending IDs, the banner and the capture rule's state are left as they are; only the list and
// the counts reset.
void TInspectPanel::Clear() {
    FRecords.clear();
    FPass = FFail = FUnstable = 0;
    FParts = 0;
    lstParts->clear();
    showCounts();
}

QString TInspectPanel::BannerText() const {
    return lblVerdict->text();
}

// The palette is copied from the panel's own. The uncoloured looks use Base and Text, so OPEN and
// WAITING sit on an input field's colours rather than the window's.
void TInspectPanel::setBanner(Banner b, const QString& detail) {
    FBanner = b;
    const BannerLook look = lookOf(b);
    lblVerdict->setText(QString::fromLatin1(look.word));
    QPalette p = palette();
    if (look.background.isValid()) {
        p.setColor(QPalette::Window, look.background);
        p.setColor(QPalette::WindowText, look.text);
    } else {
        p.setColor(QPalette::Window, palette().color(QPalette::Base));
        p.setColor(QPalette::WindowText, palette().color(QPalette::Text));
    }
    lblVerdict->setPalette(p);
    lblDetail->setText(detail);
    // A screen reader hears the verdict as it comes.
    lblVerdict->setAccessibleDescription(detail);
    // The value-change event makes an assistive tool announce the new word rather than wait for it
    // to be read again.
    QAccessibleValueChangeEvent event(lblVerdict, lblVerdict->text());
    QAccessible::updateAccessibility(&event);
}

// For example, 8 PASS, 2 FAIL and 3 unstable give 13 parts and a yield of 8 of 10 judged, shown as
// "80.0 %". With no judged parts the yield shows "-".
void TInspectPanel::showCounts() {
    const qint64 parts = FParts;
    // As `km305 stats` has it: over the judged parts; unstable ones are counted apart.
    const qint64 judged = FPass + FFail;
    const QString yield = judged > 0
                              ? QStringLiteral("%1 %").arg(100.0 * double(FPass) / double(judged), 0, 'f', 1)
                              : QStringLiteral("-");
    lblCounts->setText(QStringLiteral("Parts %1    PASS %2    FAIL %3    unstable %4    Yield %5")
                           .arg(parts)
                           .arg(FPass)
                           .arg(FFail)
                           .arg(FUnstable)
                           .arg(yield));
}

// Empty text hides the label, so its row goes back to the parts list.
void TInspectPanel::showNotice(const QString& text) {
    lblNotice->setText(text);
    lblNotice->setVisible(!text.isEmpty());
}

// The first beep sounds now and each later one i * kBellGapMs after it, so three rings sound at 0,
// 180 and 360 ms. A count of one or less gives a single beep. The timers use qApp as context, so
// later beeps still ring after the panel is gone.
void TInspectPanel::RingBell(int times) {
    QApplication::beep();
    for (int i = 1; i < times; ++i)
        QTimer::singleShot(i * kBellGapMs, qApp, [] { QApplication::beep(); });
}

} // namespace km
