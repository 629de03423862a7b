// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: layout, panel behaviour, the interval edit and the log grid, offscreen.
#include "alignededit.h"
#include "appresources.h"
#include "commandmanager.h"
#include "detachedlogwindow.h"
#include "framebuilders.h"
#include "handoff.h"
#include "lcdpanel.h"
#include "mainwindow.h"
#include "modal.h"
#include "picture.h"
#include "poller.h"
#include "readingtable.h"
#include "widgets.h"

#include <QAbstractButton>
#include <QAbstractProxyModel>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>

using namespace km;
using km::test::child;
using km::test::readingFrame;

namespace {

// Returns the shown text of a button, label or line edit, so one table column can check all three
// kinds; any other widget yields an empty string, which a "" caption in the table then matches.
QString captionOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return {};
}

// One row of the layout table: the control found by object name, where it sits relative to its
// parent control, its size, and its expected caption.
struct Place {
    const char* name;
    const char* parent; // coordinates are relative to this control
    int x, y, w, h;     // w/h < 0: not checked (labels size to their text)
    // Null skips the caption check; an empty string instead requires the control to show no text,
    // as for the two displays and the unit label.
    const char* caption;
};

// Regions and controls as designed; the window's client area is 598 x 622.
const Place kPlaces[] = {
    {"Panel3", "frmMain", 0, 0, 598, 33, nullptr},
    {"btnConnect", "Panel3", 7, 3, 106, 24, "Connection"},
    {"pnlCmd", "frmMain", 0, 33, 598, 109, nullptr},
    {"Panel2", "frmMain", 0, 142, 598, 203, nullptr},
    {"pnlLcd", "Panel2", 2, 2, 594, 199, nullptr},
    {"Panel4", "frmMain", 0, 345, 598, 277, nullptr},
    {"ToolBar4", "Panel4", 0, 0, 598, 22, nullptr},
    {"DBGrid1", "Panel4", 0, 22, 598, 255, nullptr},
    {"btnLight", "pnlCmd", 9, 6, 75, 25, "LIGHT"},
    {"btnClear", "pnlCmd", 128, 6, 75, 25, "CLEAR"},
    {"btnRead", "pnlCmd", 248, 6, 75, 25, "READ"},
    {"btnSave2", "pnlCmd", 368, 6, 75, 25, "SAVE"},
    {"btnInd", "pnlCmd", 487, 6, 75, 25, "IND"},
    {"btnSetup", "pnlCmd", 9, 40, 75, 25, "SETUP"},
    {"btnOhm", "pnlCmd", 128, 40, 75, 25, "OHM"},
    {"btnStart", "pnlCmd", 248, 40, 75, 25, "START"},
    {"btnZero", "pnlCmd", 368, 40, 75, 25, "ZERO"},
    {"btnComp", "pnlCmd", 487, 40, 75, 25, "COMP"},
    {"btnFt", "pnlCmd", 9, 73, 75, 25, "FT"},
    {"btnLeft", "pnlCmd", 128, 73, 75, 25, "LEFT"},
    {"btnRight", "pnlCmd", 248, 73, 75, 25, "RIGHT"},
    {"btnUp", "pnlCmd", 368, 73, 75, 25, "UP"},
    {"btnDownd", "pnlCmd", 487, 73, 75, 25, "DOWN"},
    {"lcdUSB", "pnlLcd", 216, 144, -1, -1, "USB"},
    {"lcdBat1", "pnlLcd", 411, 14, 24, 11, nullptr},
    {"lcdBat2", "pnlLcd", 411, 14, 24, 11, nullptr},
    {"lcdBat3", "pnlLcd", 411, 14, 24, 11, nullptr},
    {"lcdBat4", "pnlLcd", 411, 14, 24, 11, nullptr},
    {"lcdH", "pnlLcd", 193, 35, -1, -1, "HI"},
    {"lcdLo", "pnlLcd", 236, 35, -1, -1, "LO"},
    {"lcdSet", "pnlLcd", 139, 35, -1, -1, "SET"},
    {"lcdPass", "pnlLcd", 315, 15, -1, -1, "PASS"},
    {"lcdBeep", "pnlLcd", 179, 6, 25, 25, nullptr},
    {"lcdFail", "pnlLcd", 283, 15, -1, -1, "FAIL"},
    {"lcdCOMp", "pnlLcd", 235, 15, -1, -1, "COMP"},
    {"lcdM", "pnlLcd", 425, 35, -1, -1, "M"},
    {"lcdFt", "pnlLcd", 411, 35, -1, -1, "FT"},
    {"lcdStart", "pnlLcd", 177, 170, -1, -1, "START"},
    {"lcdHold", "pnlLcd", 177, 144, -1, -1, "HOLD"},
    {"lcdBackLight", "pnlLcd", 139, 6, 25, 25, nullptr},
    {"lcdOHM", "pnlLcd", 461, 113, -1, -1, "\u03A9"},
    {"lcdUnit", "pnlLcd", 453, 113, -1, -1, ""},
    {"lcdAuto", "pnlLcd", 347, 35, -1, -1, "AUTO"},
    {"lcdLoadNo", "pnlLcd", 223, 170, -1, -1, "LOAD.NO"},
    {"lcdFull", "pnlLcd", 247, 144, -1, -1, "FULL"},
    {"lcdInd", "pnlLcd", 355, 15, -1, -1, "IND"},
    {"lcdZero", "pnlLcd", 284, 35, -1, -1, "ZERO"},
    {"lcdMDisp", "pnlLcd", 139, 58, 300, 73, ""},
    {"lcdSDisp", "pnlLcd", 283, 143, 156, 41, ""},
    {"CONokN", "pnlLcd", 9, 9, 25, 24, nullptr},
    {"CONok", "pnlLcd", 9, 9, 25, 24, nullptr},
    {"cbRepeat", "ToolBar4", -1, -1, -1, -1, "Repeat"},
    {"cbInterval", "ToolBar4", -1, -1, -1, -1, "Sampling Interval"},
    {"edtRecInterval", "ToolBar4", -1, -1, 38, -1, "1000"},
    {"lblMs", "ToolBar4", -1, -1, -1, -1, " ms "},
};

// The 24 panel marks and pictures that start hidden. CONokN is left out because it is the one
// picture shown at start, and the two digit displays are checked by their text instead.
const char* const kIndicators[] = {"lcdUSB",  "lcdBat1",   "lcdBat2",  "lcdBat3", "lcdBat4",      "lcdH",
                                   "lcdLo",   "lcdSet",    "lcdPass",  "lcdBeep", "lcdFail",      "lcdCOMp",
                                   "lcdM",    "lcdFt",     "lcdStart", "lcdHold", "lcdBackLight", "lcdOHM",
                                   "lcdAuto", "lcdLoadNo", "lcdFull",  "lcdInd",  "lcdZero",      "CONok"};

// Fixture that builds and shows one main window per test, so every TEST_F starts from the window's
// start state.
class MainWindow : public ::testing::Test {
protected:
    // Showing the window and then processing events lets geometry and visibility settle before a
    // test reads positions or sizes.
    void SetUp() override {
        w.show();
        QCoreApplication::processEvents(); // placed on the screen once shown
    }
    // isVisibleTo(&w) counts a control as shown if it would be visible whenever the window is, so
    // the result does not depend on the offscreen window actually being mapped.
    bool shown(const char* name) { return child(w, name)->isVisibleTo(&w); }
    // Declared before w on purpose: members are built in declaration order, and w's constructor
    // takes this object by reference.
    Handoff handoff;
    TfrmMain w{handoff};
};

} // namespace

// Walks the design table: each control's top-left is mapped into its listed parent, so
// intermediate containers between the two do not shift the expected coordinates.
TEST_F(MainWindow, LayoutAsDesigned) {
    EXPECT_EQ(w.size(), QSize(598, 622));
    for (const Place& p : kPlaces) {
        SCOPED_TRACE(p.name);
        QWidget* c = child(w, p.name);
        // frmMain names the window itself, which is not looked up as a child.
        QWidget* parent = std::string(p.parent) == "frmMain" ? &w : child(w, p.parent);
        ASSERT_TRUE(c && parent);
        const QPoint at = c->mapTo(parent, QPoint(0, 0));
        // Only x gates the position check, so rows that skip the position set both x and y to -1.
        if (p.x >= 0) {
            EXPECT_EQ(at, QPoint(p.x, p.y));
        }
        if (p.w >= 0) {
            EXPECT_EQ(c->width(), p.w);
        }
        if (p.h >= 0) {
            EXPECT_EQ(c->height(), p.h);
        }
        if (p.caption) {
            EXPECT_EQ(captionOf(c), QString::fromUtf8(p.caption));
        }
    }
}

// What each button makes the meter do is checked at the meter (connection_test.cpp).
TEST_F(MainWindow, KeyButtonsAreBoldAndStartDisabled) {
    // findChildren searches the whole subtree, so the count of 15 covers every push button
    // anywhere inside pnlCmd.
    const QList<QPushButton*> keys = child(w, "pnlCmd")->findChildren<QPushButton*>();
    EXPECT_EQ(keys.size(), 15);
    for (const QPushButton* b : keys) {
        EXPECT_TRUE(b->font().bold()) << b->objectName().toStdString();
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    }
    // The keys are disabled both one by one and through their panel; a later test enables pnlCmd
    // to make them clickable.
    EXPECT_FALSE(child(w, "pnlCmd")->isEnabled());
}

// Checks the start state: every mark hidden, empty displays, Connection unchecked but checkable,
// both log check boxes ticked, and both timers stopped at 1000 ms.
TEST_F(MainWindow, CaptionAndStartState) {
    EXPECT_EQ(w.windowTitle(), QStringLiteral("KM305A v2.01"));
    ASSERT_NE(w.windowHandle(), nullptr);
    EXPECT_EQ(w.windowHandle()->title(), QStringLiteral("KM305A v2.01"));
    // The window offers minimize but no maximize button.
    EXPECT_FALSE(w.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));

    for (const char* name : kIndicators)
        EXPECT_FALSE(shown(name)) << name;
    EXPECT_TRUE(shown("CONokN"));
    EXPECT_TRUE(child<QLineEdit>(w, "lcdMDisp")->text().isEmpty());
    EXPECT_TRUE(child<QLineEdit>(w, "lcdSDisp")->text().isEmpty());
    EXPECT_TRUE(child<QLabel>(w, "lcdUnit")->text().isEmpty()); // on, with nothing to show

    EXPECT_FALSE(child<QAbstractButton>(w, "btnConnect")->isChecked());
    EXPECT_TRUE(child<QAbstractButton>(w, "btnConnect")->isCheckable());
    EXPECT_TRUE(child<QCheckBox>(w, "cbRepeat")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(w, "cbInterval")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(w, "cbInterval")->isEnabled());
    auto* sampling = child<QTimer>(w, "timerInterval");
    EXPECT_FALSE(sampling->isActive());
    EXPECT_EQ(sampling->interval(), 1000);
    EXPECT_FALSE(child<QTimer>(w, "timerInputDelay")->isActive());
    EXPECT_EQ(child<QTimer>(w, "timerInputDelay")->interval(), 1000);

    // The designed hints head the tool tips (the keys and what each does follow).
    const std::pair<const char*, const char*> hints[] = {{"btnRecordNew", "Clear"},
                                                         {"btnRecordOpen", "Open"},
                                                         {"btnRecordSave", "Save"},
                                                         {"btnRecordPrint", "Print"},
                                                         {"btnRecordFly", "Detach"}};
    // startsWith, not equality, because each tool tip goes on after the hint with the key and a
    // description.
    for (auto [name, hint] : hints) {
        EXPECT_TRUE(child(w, name)->toolTip().startsWith(QString::fromLatin1(hint))) << name;
        EXPECT_TRUE(shown(name)) << name;
    }
    // The button that brings a detached log back is hidden while the log sits in the main window.
    EXPECT_FALSE(shown("btnGridZoomout"));
}

// At 700 x 800 the upper panels keep their heights and only widen; the 800 - 622 = 178 extra rows
// all go to Panel4, which reaches 455, and the grid below its 22-pixel tool bar gets 433.
TEST_F(MainWindow, LogAreaTakesTheResize) {
    w.resize(700, 800);
    QCoreApplication::processEvents();
    EXPECT_EQ(child(w, "Panel3")->geometry(), QRect(0, 0, 700, 33));
    EXPECT_EQ(child(w, "pnlCmd")->mapTo(&w, QPoint()), QPoint(0, 33));
    EXPECT_EQ(child(w, "pnlCmd")->size(), QSize(700, 109));
    EXPECT_EQ(child(w, "Panel2")->size(), QSize(700, 203));
    EXPECT_EQ(child(w, "Panel4")->size(), QSize(700, 800 - 345));
    EXPECT_EQ(child(w, "DBGrid1")->height(), 800 - 345 - 22);
}

// InitAppResources loads the bundled font; the check that follows needs it, since font() keeps the
// requested family while QFontInfo reports the family actually resolved.
TEST_F(MainWindow, DisplaysUseTheSevenSegmentFontRightAligned) {
    EXPECT_TRUE(InitAppResources()); // the bundled font loads on any machine
    // The main display uses 71-pixel digits and the sub display 37-pixel digits.
    for (auto [name, px] : {std::pair{"lcdMDisp", 71}, std::pair{"lcdSDisp", 37}}) {
        auto* d = child<TCEdit>(w, name);
        EXPECT_EQ(d->font().family(), QStringLiteral("lumora7SegFont"));
        EXPECT_EQ(QFontInfo(d->font()).family(), QStringLiteral("DSEG7 Classic"));
        EXPECT_EQ(d->font().pixelSize(), px);
        // Alignment() is TCEdit's own setting and alignment() is the QLineEdit one; both are
        // checked so the two cannot drift apart.
        EXPECT_EQ(d->Alignment(), taRightJustify);
        EXPECT_TRUE(d->alignment() & Qt::AlignRight);
        EXPECT_TRUE(d->isReadOnly());
        EXPECT_EQ(d->palette().color(QPalette::Base), QColor(166, 202, 240));
    }
    EXPECT_EQ(child<TCEdit>(w, "edtRecInterval")->Alignment(), taRightJustify);
}

// SetAlignment counts a rebuild only when the value changes: each case sets a new value (count
// goes 1, 2, 3) and then sets it again with the count unchanged.
TEST(TCEditTest, AlignmentAppliesOnlyOnChange) {
    TCEdit e;
    EXPECT_EQ(e.Alignment(), taLeftJustify);
    EXPECT_TRUE(e.alignment() & Qt::AlignLeft);
    const std::pair<TAlignment, Qt::Alignment> cases[] = {
        {taRightJustify, Qt::AlignRight}, {taCenter, Qt::AlignHCenter}, {taLeftJustify, Qt::AlignLeft}};
    int rebuilds = 0;
    for (auto [a, q] : cases) {
        e.SetAlignment(a);
        // Masked to the horizontal bits, since the vertical alignment bits may also be set.
        EXPECT_EQ(e.alignment() & Qt::AlignHorizontal_Mask, q);
        EXPECT_EQ(e.alignmentRebuilds(), ++rebuilds);
        e.SetAlignment(a); // same value: nothing rebuilt
        EXPECT_EQ(e.alignmentRebuilds(), rebuilds);
    }
}

// Each setter is called with true twice to show that repeating a value does not toggle the mark
// off, then with false to hide it again.
TEST_F(MainWindow, IndicatorsFollowTheirProperties) {
    using Setter = void (TfrmMain::*)(bool);
    const std::pair<Setter, const char*> flags[] = {{&TfrmMain::SetUSB, "lcdUSB"},
                                                    {&TfrmMain::SetHigh, "lcdH"},
                                                    {&TfrmMain::SetLow, "lcdLo"},
                                                    {&TfrmMain::SetSetA, "lcdSet"},
                                                    {&TfrmMain::SetPass, "lcdPass"},
                                                    {&TfrmMain::SetBeepA, "lcdBeep"},
                                                    {&TfrmMain::SetFail, "lcdFail"},
                                                    {&TfrmMain::SetComp, "lcdCOMp"},
                                                    {&TfrmMain::SetM, "lcdM"},
                                                    {&TfrmMain::SetFTA, "lcdFt"},
                                                    {&TfrmMain::SetStart, "lcdStart"},
                                                    {&TfrmMain::SetHold, "lcdHold"},
                                                    {&TfrmMain::SetBackLight, "lcdBackLight"},
                                                    {&TfrmMain::SetOhm, "lcdOHM"},
                                                    {&TfrmMain::SetAuto, "lcdAuto"},
                                                    {&TfrmMain::SetLoadNo, "lcdLoadNo"},
                                                    {&TfrmMain::SetFull, "lcdFull"},
                                                    {&TfrmMain::SetInd, "lcdInd"},
                                                    {&TfrmMain::SetZero, "lcdZero"}};
    // Pointer-to-member calls let one loop drive all nineteen setters.
    for (auto [set, name] : flags) {
        (w.*set)(true);
        (w.*set)(true);
        EXPECT_TRUE(shown(name)) << name;
        (w.*set)(false);
        EXPECT_FALSE(shown(name)) << name;
    }
}

// Levels 1 to 4 each light only their own battery picture, 5 leaves only lcdBat4 lit, and 0 clears
// all four; Batt() still reports the level as set, 5 included.
TEST_F(MainWindow, BatteryAndUnitRules) {
    auto batteries = [&] {
        QString s;
        for (const char* n : {"lcdBat1", "lcdBat2", "lcdBat3", "lcdBat4"})
            s += shown(n) ? '1' : '0';
        return s;
    };
    const std::pair<int, const char*> batt[] = {
        {3, "0010"}, {4, "0001"}, {5, "0001"}, {1, "1000"}, {0, "0000"}};
    for (auto [level, pictures] : batt) {
        w.SetBatt(level);
        EXPECT_EQ(w.Batt(), level);
        EXPECT_EQ(batteries(), QString::fromLatin1(pictures)) << level;
    }

    auto* unit = child<QLabel>(w, "lcdUnit");
    // SetUnitA writes only on a change: uNone at start leaves the label empty, but uNone after uK
    // writes a single space.
    w.SetUnitA(uNone); // unchanged at start: the label stays empty
    EXPECT_EQ(unit->text(), QString());
    const std::pair<TUnit, const char*> units[] = {{um, "m"}, {uK, "K"}, {uNone, " "}};
    for (auto [u, text] : units) {
        w.SetUnitA(u);
        EXPECT_EQ(unit->text(), QString::fromLatin1(text));
    }
}

// Unlike SetUnitA, the display setters write the text on every call, so a value typed into the
// control by other means is overwritten even when the setter's value is unchanged.
TEST_F(MainWindow, DisplaysAreRewrittenEveryTime) {
    auto* main = child<QLineEdit>(w, "lcdMDisp");
    QSignalSpy rewritten(main, &QLineEdit::textChanged);
    w.SetMainDisp(QStringLiteral(" 0.123"));
    main->setText(QStringLiteral("x")); // whatever the control holds, the setter writes again
    w.SetMainDisp(QStringLiteral(" 0.123"));
    EXPECT_EQ(main->text(), QStringLiteral(" 0.123")); // nothing trimmed or added
    EXPECT_EQ(w.MainDisp(), QStringLiteral(" 0.123"));
    w.SetSubDisp(QStringLiteral("    "));
    EXPECT_EQ(child<QLineEdit>(w, "lcdSDisp")->text(), QStringLiteral("    "));
}

// Each toggle swaps CONok and CONokN: after calls 1 and 3 CONok is shown, after call 2 CONokN is.
TEST_F(MainWindow, LinkActivityPicturesSwap) {
    for (int i = 1; i <= 3; ++i) {
        w.ToggleLinkActivity();
        EXPECT_EQ(shown("CONok"), i % 2 == 1);
        EXPECT_NE(shown("CONok"), shown("CONokN"));
    }
}

// The window is made active first so that focusWidget reports real focus; asking either display
// for focus must leave it on some other control.
TEST_F(MainWindow, DisplaysPassTheFocusOn) {
    QApplication::setActiveWindow(&w);
    for (const char* name : {"lcdMDisp", "lcdSDisp"}) {
        child(w, name)->setFocus(Qt::OtherFocusReason);
        QWidget* f = QApplication::focusWidget();
        EXPECT_NE(f, nullptr);
        EXPECT_NE(f, child(w, "lcdMDisp")) << name;
        EXPECT_NE(f, child(w, "lcdSDisp")) << name;
    }
}

// ---------------------------------------------------------------- interval edit

class IntervalEdit : public MainWindow {
protected:
    // Shortens the input delay so each wait takes milliseconds; clear() after that leaves every
    // case starting from an empty edit.
    void SetUp() override {
        MainWindow::SetUp();
        edit = child<QLineEdit>(w, "edtRecInterval");
        delay = child<QTimer>(w, "timerInputDelay");
        sampling = child<QTimer>(w, "timerInterval");
        delay->setInterval(5); // the test hook: the rule does not depend on the length of the delay
        edit->clear();
    }
    // Waits for the input-delay timer to fire once, then lets its effects settle.
    void waitForDelay() {
        // A gtest ASSERT inside a helper returns only from the helper, so the calling test goes on
        // after a timeout but is marked failed.
        QSignalSpy fired(delay, &QTimer::timeout);
        ASSERT_TRUE(fired.wait(5000));
    }
    QLineEdit* edit = nullptr;
    QTimer* delay = nullptr;
    QTimer* sampling = nullptr;
};

// Typing starts the delay timer and the text stays as typed until it fires; then values the window
// rejects, 500 and 100000000 here, come back as 1000, while 2500 and 99999999 stand and become the
// sampling period.
TEST_F(IntervalEdit, TypedValuesAreValidatedAfterTheDelay) {
    const struct {
        const char* typed;
        const char* textAfter;
        int period;
    } cases[] = {{"500", "1000", 1000},
                 {"2500", "2500", 2500},
                 {"100000000", "1000", 1000},
                 {"99999999", "99999999", 99999999},
                 {"1000", "1000", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        edit->clear();
        // keyClicks types one character at a time, so each key restarts the delay; only the final
        // text is validated.
        QTest::keyClicks(edit, QString::fromLatin1(c.typed));
        EXPECT_EQ(edit->text(), QString::fromLatin1(c.typed));
        EXPECT_TRUE(delay->isActive());
        waitForDelay();
        EXPECT_EQ(edit->text(), QString::fromLatin1(c.textAfter));
        EXPECT_EQ(sampling->interval(), c.period);
        EXPECT_FALSE(sampling->isActive()); // the period changes, the timer stays as it was
    }
}

// Backspace over the only digit leaves the text empty; the delay's validation then writes 1000
// back.
TEST_F(IntervalEdit, EmptyTextIsReset) {
    QTest::keyClicks(edit, QStringLiteral("7"));
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->text(), QString());
    waitForDelay();
    EXPECT_EQ(edit->text(), QStringLiteral("1000"));
}

// Letters, space, minus and dot are dropped as typed, so "a1b2 -3.x4" becomes "1234".
TEST_F(IntervalEdit, OnlyDigitsAndBackspaceAreTyped) {
    QTest::keyClicks(edit, QStringLiteral("a1b2 -3.x4"));
    EXPECT_EQ(edit->text(), QStringLiteral("1234"));
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->text(), QStringLiteral("123"));
    QTest::keyClick(edit, Qt::Key_Left);
    QTest::keyClick(edit, Qt::Key_Delete); // keys that type no character still work
    EXPECT_EQ(edit->text(), QStringLiteral("12"));
    QApplication::clipboard()->setText(QStringLiteral("abc"));
    // The clipboard holds "abc", so even if the key were taken as a paste nothing would be
    // accepted.
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier); // a control character: discarded like letters
    EXPECT_EQ(edit->text(), QStringLiteral("12"));
}

// The context menu's Paste: digits go in, anything else is not pasted.
TEST_F(IntervalEdit, PastedTextIsDigitsOrNothing) {
    // A pasted text with any non-digit is refused whole, so "12ab" leaves the edit empty rather
    // than inserting "12".
    QApplication::clipboard()->setText(QStringLiteral("12ab"));
    edit->paste();
    EXPECT_EQ(edit->text(), QString());
    QApplication::clipboard()->setText(QStringLiteral("2500"));
    edit->paste();
    EXPECT_EQ(edit->text(), QStringLiteral("2500"));
    // A paste changes the text like typing, so the delay runs and 2500 becomes the sampling
    // period.
    waitForDelay();
    EXPECT_EQ(sampling->interval(), 2500);
}

// ---------------------------------------------------------------- log grid

TEST_F(MainWindow, GridDesign) {
    // The grid shows the reading table through a proxy, so columns and headers are read from the
    // view's model while the source is checked to be cds1.
    auto* grid = child<QTableView>(w, "DBGrid1");
    // The table's five columns (the verdict joins them only while limits are set).
    auto* proxy = qobject_cast<QAbstractProxyModel*>(grid->model());
    ASSERT_NE(proxy, nullptr);
    ASSERT_EQ(proxy->sourceModel(), w.cds1);
    EXPECT_EQ(grid->model()->columnCount(), 5);
    const std::pair<const char*, int> cols[] = {
        {"NO", 94}, {"Time", 136}, {"MainValue", 146}, {"MainUnit", 66}, {"SubValue", 125}};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(grid->model()->headerData(c, Qt::Horizontal).toString(),
                  QString::fromLatin1(cols[c].first));
        EXPECT_EQ(grid->columnWidth(c), cols[c].second);
    }
    EXPECT_EQ(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(grid->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_TRUE(grid->horizontalHeader()->sectionsMovable());
    EXPECT_EQ(grid->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    // A header at least one text line high proves the title row is drawn.
    EXPECT_GE(grid->horizontalHeader()->height(), grid->fontMetrics().height()); // the title row shows
    EXPECT_EQ(w.cds1->recordCount(), 0);
}

// ---------------------------------------------------------------- frames through assembler and decoder

namespace {

// Passes the bytes to the window's read handler as a pointer and a count, so tests can feed whole
// frames, partial frames or any bytes.
void feed(TfrmMain& w, const QByteArray& bytes) {
    w.OnDeviceReadyRead(reinterpret_cast<const uint8_t*>(bytes.constData()), uint32_t(bytes.size()));
}

} // namespace

// For each listed bit, a frame with only that bit set must show exactly its own control and hide
// all the others, so each frame replaces the previous frame's marks.
TEST_F(MainWindow, EveryIndicatorBitLightsItsControl) {
    const struct {
        int byte, bit;
        const char* control;
    } bits[] = {{15, 1, "lcdSet"},       {15, 2, "lcdH"},    {15, 3, "lcdLo"},     {16, 0, "lcdCOMp"},
                {16, 1, "lcdFail"},      {16, 2, "lcdBeep"}, {16, 3, "lcdPass"},   {17, 0, "lcdHold"},
                {17, 1, "lcdStart"},     {17, 2, "lcdFt"},   {17, 3, "lcdM"},      {18, 2, "lcdOHM"},
                {18, 3, "lcdBackLight"}, {19, 0, "lcdFull"}, {19, 1, "lcdLoadNo"}, {19, 3, "lcdAuto"},
                {20, 0, "lcdZero"},      {20, 1, "lcdInd"}};
    for (const auto& b : bits) {
        std::array<uint8_t, 7> flags{};
        // The flag array starts at frame byte 14, so for byte 15 bit 1 this sets flags[1] to 0x02.
        flags[b.byte - 14] = uint8_t(1 << b.bit);
        feed(w, readingFrame("  1.00", "    ", flags));
        for (const char* name : kIndicators) {
            const std::string n = name;
            // lcdUSB and CONok follow data events rather than flag bits, so the loop skips them.
            if (n == "lcdUSB" || n == "CONok") continue;
            EXPECT_EQ(shown(name), n == b.control) << "bit " << b.byte << "." << b.bit << " " << name;
        }
    }
    EXPECT_TRUE(shown("lcdUSB"));
}

// The cases run in order and the battery pictures carry over from one frame to the next, so a case
// whose frame leaves the level alone depends on the case before it.
TEST_F(MainWindow, FramesDriveBatteryUnitAndDisplays) {
    const struct {
        uint8_t b14, b15, b18;
        const char* pictures; // lcdBat1..4
        const char* unit;
    } cases[] = {
        {0x03, 0x01, 0x03, "0001", "K"},                                  // level 4; K wins over m
        {0x09, 0x00, 0x02, "0010", "m"}, {0x0E, 0x00, 0x04, "0000", " "}, // no battery bit: level 0
        {0x05, 0x00, 0x01, "0100", "K"}, {0x01, 0x00, 0x00, "0100", " "}, // no level bit: unchanged
        {0x03, 0x00, 0x02, "1000", "m"},
    };
    auto* unit = child<QLabel>(w, "lcdUnit");
    for (const auto& c : cases) {
        // Bytes 14, 15 and 18 come from the case; bytes 16, 17, 19 and 20 stay zero.
        feed(w, readingFrame("-12.34", " 0.5", {c.b14, c.b15, 0, 0, c.b18, 0, 0}));
        QString pictures;
        for (const char* n : {"lcdBat1", "lcdBat2", "lcdBat3", "lcdBat4"})
            pictures += shown(n) ? '1' : '0';
        EXPECT_EQ(pictures, QString::fromLatin1(c.pictures)) << int(c.b14);
        EXPECT_EQ(unit->text(), QString::fromLatin1(c.unit)) << int(c.b18);
    }
    // After the last case the displays hold that frame's text exactly, signs and spaces kept,
    // still right-aligned.
    auto* main = child<TCEdit>(w, "lcdMDisp");
    auto* sub = child<TCEdit>(w, "lcdSDisp");
    EXPECT_EQ(main->text(), QStringLiteral("-12.34"));
    EXPECT_EQ(sub->text(), QStringLiteral(" 0.5"));
    EXPECT_TRUE(main->alignment() & Qt::AlignRight);
    EXPECT_TRUE(sub->alignment() & Qt::AlignRight);
}

// Each call to the read handler toggles the link picture and shows USB, whether the bytes are a
// lone byte, a whole 7-byte frame or the first 10 bytes of a reading frame.
TEST_F(MainWindow, EveryDataEventBlinksAndShowsUsb) {
    const QByteArray chunks[] = {QByteArray::fromHex("00"), QByteArray::fromHex("ABCD07FF001234"),
                                 readingFrame("  0.00", "    ").left(10)};
    bool on = false;
    for (const QByteArray& chunk : chunks) {
        feed(w, chunk);
        // on tracks the expected state, flipping once per feed just as the window does.
        on = !on;
        EXPECT_EQ(shown("CONok"), on);
        EXPECT_EQ(shown("CONokN"), !on);
        EXPECT_TRUE(shown("lcdUSB"));
    }
}

// The two frames differ only in their fifth byte; only the second sets the command manager's
// event.
TEST_F(MainWindow, AcknowledgementReachesTheCommandManager) {
    ASSERT_NE(w.CommandManager(), nullptr);
    EXPECT_FALSE(w.CommandManager()->EventSet());
    feed(w, QByteArray::fromHex("ABCD07FF011234")); // refused: consumed, no acknowledgement
    EXPECT_FALSE(w.CommandManager()->EventSet());
    feed(w, QByteArray::fromHex("ABCD07FF001234"));
    EXPECT_TRUE(w.CommandManager()->EventSet());
}

// ---------------------------------------------------------------- keys and sampling

TEST_F(MainWindow, KeyClickIsQueuedAtTheNextTick) {
    // The keys start disabled, so their panel is enabled for the clicks to reach them.
    child(w, "pnlCmd")->setEnabled(true);
    auto* sampling = child<QTimer>(w, "timerInterval");
    // A 1 ms period, and each tick starts the timer, waits for one timeout and stops it, so each
    // call of tick produces exactly one timeout.
    sampling->setInterval(1);
    auto tick = [&] {
        QSignalSpy ticked(sampling, &QTimer::timeout);
        sampling->start();
        ASSERT_TRUE(ticked.wait(5000));
        sampling->stop();
    };
    QTest::mouseClick(child<QPushButton>(w, "btnSetup"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(w, "btnLeft"), Qt::LeftButton); // queued behind SETUP
    // Clicks queue their commands in click order, 5 for SETUP and 4 for LEFT, and nothing reaches
    // the command manager until a timer tick.
    EXPECT_EQ(w.Poller()->SendCommands(), (std::vector<int>{5, 4}));
    EXPECT_TRUE(w.CommandManager()->QueuedFrames().empty()); // not sent at once
    tick();
    tick();
    tick();
    const auto frames = w.CommandManager()->QueuedFrames(); // the thread stays paused: no device
    // Three ticks give three frames: one per queued key, in order, and the third, with the queue
    // empty, differs in both its fourth and fifth bytes.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (TFrameBytes{0xAB, 0xCD, 0x07, 0x30, 0x05, 0x01, 0xB4}));
    EXPECT_EQ(frames[1], (TFrameBytes{0xAB, 0xCD, 0x07, 0x30, 0x04, 0x01, 0xB3}));
    EXPECT_EQ(frames[2], (TFrameBytes{0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0}));
}

// With a null link, SendFrame must return without effect and OpenLink must report failure; the
// bytes match the third frame queued in the previous test.
TEST_F(MainWindow, WithoutALinkWritesFailQuietly) {
    const uint8_t poll[7] = {0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0};
    w.SetDeviceLink(nullptr);
    w.SendFrame(poll, 7);
    EXPECT_FALSE(w.OpenLink());
}

// ---------------------------------------------------------------- reading log

// New rows are followed only while the grid's last row is in view: a user who scrolled up to
// read old rows keeps them, and the selection stays where they put it.
TEST_F(MainWindow, GridFollowsNewRowsOnlyWhileItsLastRowIsInView) {
    // Each case refills the table with 40 rows so the selection starts on the last, row 39, then
    // applies the user's action and adds three rows.
    auto* grid = child<QTableView>(w, "DBGrid1");
    QScrollBar* bar = grid->verticalScrollBar();
    const struct {
        const char* name;
        std::function<void()> user; // what the user did before the next rows came
        bool follows;
    } cases[] = {
        {"left at the newest row", [] {}, true},
        {"scrolled to the top, a row picked there",
         [&] {
             bar->setValue(0);
             grid->setCurrentIndex(w.cds1->index(2, 0));
         },
         false},
        {"scrolled up with the keyboard", [&] { QTest::keyClick(grid, Qt::Key_PageUp); }, false},
        {"scrolled up, then back down",
         [&] {
             bar->setValue(0);
             bar->setValue(bar->maximum());
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first makes each case independent of the one before it.
        w.cds1->clear();
        for (int i = 0; i < 40; ++i)
            feed(w, readingFrame("  1.00", "    ", {0, 0, 0, 0, 0x04, 0, 0}));
        ASSERT_EQ(w.cds1->recordCount(), 40); // "Repeat" ticked: every reading
        QCoreApplication::processEvents();
        ASSERT_EQ(grid->currentIndex().row(), 39);
        c.user();
        QCoreApplication::processEvents();
        // The scroll value and current row after the user's action are what a non-following grid
        // must still show after the new rows.
        const int scrolled = bar->value();
        const int picked = grid->currentIndex().row();
        for (int i = 0; i < 3; ++i)
            feed(w, readingFrame("  1.00", "    ", {0, 0, 0, 0, 0x04, 0, 0}));
        QCoreApplication::processEvents();
        if (c.follows) {
            // Following means the new last row, 42, is current, selected and at least partly
            // inside the viewport.
            EXPECT_EQ(grid->currentIndex().row(), 42);
            EXPECT_TRUE(grid->selectionModel()->isRowSelected(42, {}));
            EXPECT_TRUE(grid->viewport()->rect().intersects(grid->visualRect(grid->model()->index(42, 0))));
        } else {
            EXPECT_EQ(grid->currentIndex().row(), picked);
            EXPECT_EQ(bar->value(), scrolled);
        }
    }
    EXPECT_EQ(w.cds1->text(42, TReadingTable::aMUnit), QStringLiteral("Ohm"));
    EXPECT_EQ(w.cds1->text(42, TReadingTable::aMValue), QStringLiteral("  1.00"));
}

// What the window shows of the grid (the offscreen screen reads the window's backing store)
// against a full repaint of it: a row the view skipped repainting shows as a difference.
TEST_F(MainWindow, GridOnScreenIsWhatAFullRepaintDraws) {
    // Unlike the previous test, these cases do not reset between them: each builds on the table,
    // scroll position and window size the one before left.
    auto* grid = child<QTableView>(w, "DBGrid1");
    QScrollBar* bar = grid->verticalScrollBar();
    QWidget* port = grid->viewport();
    int value = 0;
    auto reading = [&] {
        // The value is kept below 1000 and right-justified to six characters, so 7 becomes "
        // 7"; neighbouring rows always differ, making a row left unpainted visible.
        ++value; // every row differs from its neighbours, so a row left in place shows
        const QByteArray digits = QByteArray::number(value % 1000).rightJustified(6, ' ');
        feed(w, readingFrame(digits.toStdString(), "    ", {0, 0, 0, 0, 0x04, 0, 0}));
    };
    // Three passes of the event loop let layout and paint events queued by other events run too.
    auto settle = [] {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    };
    const struct {
        const char* name;
        std::function<void()> before; // done before three more rows come
    } cases[] = {
        {"following the newest row", [] {}},
        {"the first rows of an empty table", [&] { w.cds1->clear(); }},
        {"scrolled to the top", [&] { bar->setValue(0); }},
        {"scrolled to the middle, a row picked",
         [&] {
             bar->setValue(bar->maximum() / 2);
             // Picks the row one past the scroll value, which is near the top of what is shown.
             grid->setCurrentIndex(w.cds1->index(bar->value() + 1, 1));
         }},
        {"back at the bottom", [&] { bar->setValue(bar->maximum()); }},
        {"cleared and refilled in one turn",
         [&] {
             w.cds1->clear();
             for (int i = 0; i < 30; ++i)
                 reading();
         }},
        {"a column moved", [&] { grid->horizontalHeader()->moveSection(0, 3); }},
        {"a column widened", [&] { grid->setColumnWidth(1, grid->columnWidth(1) + 17); }},
        {"the window made taller", [&] { w.resize(w.width(), w.height() + 37); }},
        {"the window made shorter", [&] { w.resize(w.width(), w.height() - 37); }},
    };
    // 25 rows before the first case, so the table already scrolls.
    for (int i = 0; i < 25; ++i)
        reading();
    settle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        for (int i = 0; i < 3; ++i) {
            reading();
            // Settling after the second of three rows mixes a row laid out alone with rows laid
            // out together.
            if (i == 1) settle(); // some rows are laid out one by one, some together
        }
        settle();
        const QPoint at = port->mapTo(&w, QPoint(0, 0));
        // The screen grab reads what the window's backing store holds for the viewport's area,
        // while port->grab() paints the viewport afresh; any stale row shows as a difference.
        const QImage shown = w.screen()
                                 ->grabWindow(w.winId(), at.x(), at.y(), port->width(), port->height())
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        const QImage full = port->grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shown.size(), full.size());
        EXPECT_TRUE(shown == full);
    }
}

// With Repeat unticked, a reading equal to the last one is not recorded: five identical readings
// make one row, a changed sub value makes a second, and ticking Repeat again records a repeat.
TEST_F(MainWindow, RepeatBoxDrivesTheRule) {
    child<QCheckBox>(w, "cbRepeat")->setChecked(false);
    for (int i = 0; i < 5; ++i)
        feed(w, readingFrame("  1.00", "    "));
    EXPECT_EQ(w.cds1->recordCount(), 1);
    feed(w, readingFrame("  1.00", "   1"));
    EXPECT_EQ(w.cds1->recordCount(), 2);
    child<QCheckBox>(w, "cbRepeat")->setChecked(true);
    feed(w, readingFrame("  1.00", "   1"));
    EXPECT_EQ(w.cds1->recordCount(), 3);
}

// ---------------------------------------------------------------- keyboard

namespace {

// Where the keyboard focus goes on each of count presses of key, starting at from.
QStringList focusWalk(QWidget* from, Qt::Key key, int count) {
    // Each press goes to whichever widget has focus at that moment, so the walk follows the
    // window's own tab chain.
    from->setFocus(Qt::OtherFocusReason);
    QStringList visited;
    for (int i = 0; i < count; ++i) {
        QTest::keyClick(QApplication::focusWidget(), key);
        visited << QApplication::focusWidget()->objectName();
    }
    return visited;
}

// The fifteen command keys in their tab order: across each row of the panel, then down.
const QStringList kKeyNames{"btnLight", "btnClear", "btnRead",  "btnSave2", "btnInd",
                            "btnSetup", "btnOhm",   "btnStart", "btnZero",  "btnComp",
                            "btnFt",    "btnLeft",  "btnRight", "btnUp",    "btnDownd"};
// The log's controls in tab order; DBGrid1 is last, and Tab from it goes back round to btnConnect.
const QStringList kLogNames{"cbRepeat",      "edtRecInterval", "btnRecordNew", "btnRecordOpen",
                            "btnRecordSave", "btnRecordPrint", "btnRecordFly", "btnTrend",
                            "btnExportCsv",  "cbAutosave",     "DBGrid1"};

} // namespace

// Tab reaches every control top to bottom, left to right, through the interval edit and out
// of the grid, and comes round; Shift+Tab walks the same way back.
TEST_F(MainWindow, TabVisitsEveryControlInOrderAndShiftTabGoesBack) {
    // Three rows give the grid something to move within, so a Tab taken as a cursor move would
    // fail the walk.
    QApplication::setActiveWindow(&w);
    for (int i = 0; i < 3; ++i)
        feed(w, readingFrame("  1.00", "    ")); // a grid with rows: arrows would move in it, Tab must not
    const struct {
        const char* name;
        bool keysEnabled;
        bool detachedBefore; // the log went to its own window and came back
    } cases[] = {{"disconnected", false, false},
                 {"connected: the keys enabled", true, false},
                 {"back from the detached window", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool keysEnabled = c.keysEnabled;
        // Disabled keys are skipped by Tab, so they join the expected order only when enabled.
        child(w, "pnlCmd")->setEnabled(keysEnabled);
        if (c.detachedBefore) {
            // Queued before btnRecordFlyClick, so the call that brings the log back runs while the
            // detached window is up and the test continues once the log is back.
            QTimer::singleShot(0, [] { btnGridZoomoutClick(); });
            w.btnRecordFlyClick();
            QCoreApplication::processEvents();
            QApplication::setActiveWindow(&w);
        }
        QStringList order{"btnConnect", "btnInspect"};
        if (keysEnabled) order << kKeyNames;
        order << kLogNames;
        // From btnConnect, order.size() presses visit every other control and wrap to btnConnect;
        // disconnected, that is 13 presses with btnConnect last.
        const QStringList forward = focusWalk(child(w, "btnConnect"), Qt::Key_Tab, int(order.size()));
        EXPECT_EQ(forward, order.mid(1) << "btnConnect");
        // Backward from btnConnect visits the same controls in reverse, then wraps to btnConnect.
        QStringList backward = order.mid(1);
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(focusWalk(child(w, "btnConnect"), Qt::Key_Backtab, int(order.size())),
                  backward << "btnConnect");
    }
}

// Each key does what its button does, where the log is: Clear asks, Open and Save bring their
// dialogs, Print its preview, the Connection key connects (here: says there is no meter), Quit
// closes the window as its close box would.
TEST_F(MainWindow, ShortcutsDoWhatTheirButtonsDo) {
    // With no link, the Connection key has no meter to find and shows a message instead.
    w.SetDeviceLink(nullptr); // no meter: Connection says so
    const struct {
        const char* name;
        QKeySequence keys;
        const char* modal; // class and object name of the window that comes; empty: none
        const char* said;  // a text it shows
    } cases[] = {
        {"Clear", QKeySequence::New, "km::TMessageForm", "Are you sure that you want to delete this record?"},
        {"Open", QKeySequence::Open, "QFileDialog OpenDialog1", nullptr},
        {"Save", QKeySequence::Save, "QFileDialog SaveDialog2", nullptr},
        {"Print", QKeySequence::Print, "km::TPrintPreview", nullptr},
        {"Connection", QKeySequence(Qt::Key_F5), "km::TMessageForm", "No device found."},
        // Where the platform names no key for Quit, the window takes Ctrl+Q.
        {"Quit", QKeySequence::keyBindings(QKeySequence::Quit).value(0, QKeySequence(Qt::CTRL | Qt::Key_Q)),
         "", nullptr},
    };
    // Quit must stay the last case: it closes the window, and the final check reads that.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.keys.isEmpty());
        QApplication::setActiveWindow(&w);
        QString came;
        QStringList texts;
        // Queued before the key so it runs inside the modal's own event loop: it records the
        // modal's class and object name and its label texts, then closes it; with no modal it does
        // nothing and came stays empty.
        QTimer::singleShot(0, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            came = QString::fromLatin1(modal->metaObject()->className());
            // The object name is appended only when set, so a message form compares as its class
            // name alone.
            if (!modal->objectName().isEmpty()) came += u' ' + modal->objectName();
            texts = km::test::labelTexts(*modal);
            modal->close();
        });
        QTest::keySequence(&w, c.keys);
        QCoreApplication::processEvents();
        EXPECT_EQ(came, QString::fromLatin1(c.modal));
        if (c.said) {
            EXPECT_TRUE(texts.join(u'|').contains(QString::fromLatin1(c.said)))
                << texts.join(u'|').toStdString();
        }
        // Each tool tip names its key.
        if (std::string(c.name) != "Quit") {
            // Maps each case to the button whose tool tip must name its key; Quit has no button.
            const char* button = std::string(c.name) == "Connection" ? "btnConnect"
                                 : std::string(c.name) == "Clear"    ? "btnRecordNew"
                                 : std::string(c.name) == "Open"     ? "btnRecordOpen"
                                 : std::string(c.name) == "Save"     ? "btnRecordSave"
                                                                     : "btnRecordPrint";
            // NativeText gives the key as the platform shows it, the same form a tool tip shows.
            EXPECT_TRUE(child(w, button)->toolTip().contains(c.keys.toString(QKeySequence::NativeText)))
                << child(w, button)->toolTip().toStdString();
        }
    }
    EXPECT_FALSE(w.isVisible()) << "Quit closes the window";
}

// The log's keys go with it into the detached window.
TEST_F(MainWindow, LogKeysWorkInTheDetachedWindow) {
    // btnRecordFlyClick does not return until the queued lambda has run and brought the log back,
    // so came is filled by the time it is checked.
    QString came;
    QTimer::singleShot(0, [&] {
        QWidget* detached = frmSuperContainer();
        ASSERT_NE(detached, nullptr);
        QApplication::setActiveWindow(detached);
        // Queued before Save is pressed, so it runs inside the save dialog's loop, records its
        // name and closes it.
        QTimer::singleShot(0, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                came = modal->objectName();
                modal->close();
            }
        });
        QTest::keySequence(detached, QKeySequence::Save);
        // Called after the dialog has closed, to bring the log back and let btnRecordFlyClick
        // return.
        btnGridZoomoutClick();
    });
    w.btnRecordFlyClick();
    EXPECT_EQ(came, QStringLiteral("SaveDialog2"));
}

// Every tool button and check box says what it does, beyond its name.
TEST_F(MainWindow, EveryToolButtonAndCheckBoxSaysWhatItDoes) {
    // Every button on the log tool bar plus Connection and the interval edit; at least 12 in all.
    QList<QWidget*> controls;
    for (auto* b : child(w, "ToolBar4")->findChildren<QAbstractButton*>())
        controls << b;
    controls << child(w, "btnConnect") << child(w, "edtRecInterval");
    EXPECT_GE(controls.size(), 12);
    for (QWidget* c : controls) {
        const QString tip = c->toolTip();
        // A newline in a tool tip means it goes beyond the name to a line saying what the control
        // does.
        EXPECT_TRUE(tip.contains(u'\n')) << c->objectName().toStdString() << ": " << tip.toStdString();
    }
    // The long "Meter silent" explanation is a paragraph that wraps, not one line across the screen.
    emit w.Session().meterSilent();
    EXPECT_TRUE(Qt::mightBeRichText(w.MeterSilentLabel()->toolTip()));
    EXPECT_TRUE(w.MeterSilentLabel()->isVisible());
}

// ---------------------------------------------------------------- size, scale and colours

// At its smallest the window cuts nothing off: the panel as designed, every control of the
// log tool bar (with "Meter silent" shown) at its full size, and whole rows of the grid.
TEST_F(MainWindow, SmallestSizeCutsNothingOff) {
    // The minimum size equals the window's own MinimumWindowSize, no wider than the design and
    // shorter than it.
    const QSize smallest = w.minimumSize();
    EXPECT_EQ(smallest, w.MinimumWindowSize());
    EXPECT_LE(smallest.width(), 598);
    EXPECT_LT(smallest.height(), 622);
    emit w.Session().meterSilent();
    // A resize below the minimum is held at the minimum.
    w.resize(100, 100); // refused below the minimum
    QCoreApplication::processEvents();
    EXPECT_EQ(w.size(), smallest);
    QWidget* bar = child(w, "ToolBar4");
    for (QWidget* c : bar->findChildren<QWidget*>()) {
        if (!c->isVisibleTo(&w)) continue;
        SCOPED_TRACE(c->objectName().toStdString());
        EXPECT_TRUE(bar->rect().contains(c->geometry()));
        // Each visible tool bar control must lie wholly inside the bar and be no narrower than its
        // minimum width, or its minimum size hint where no minimum width is set.
        EXPECT_GE(c->width(), c->minimumWidth() > 0 ? c->minimumWidth() : c->minimumSizeHint().width());
    }
    for (QWidget* key : child(w, "pnlCmd")->findChildren<QPushButton*>())
        EXPECT_TRUE(child(w, "pnlCmd")->rect().contains(key->geometry())) << key->objectName().toStdString();
    auto* grid = child<QTableView>(w, "DBGrid1");
    // At least three rows of the grid must fit.
    EXPECT_GE(grid->viewport()->height(), 3 * grid->verticalHeader()->defaultSectionSize());
}

// At the designed size the grid shows whole rows; a wider window gives its columns the extra
// width, and the panel above keeps its design.
TEST_F(MainWindow, DesignSizeShowsWholeRowsAndAWiderWindowWidensTheColumns) {
    // 30 rows are more than the grid shows, so rows fill the whole viewport.
    auto* grid = child<QTableView>(w, "DBGrid1");
    for (int i = 0; i < 30; ++i)
        feed(w, readingFrame("  1.00", "    "));
    QCoreApplication::processEvents();
    const int row = grid->verticalHeader()->defaultSectionSize();
    EXPECT_FALSE(grid->horizontalScrollBar()->isVisible());
    EXPECT_GT(grid->viewport()->height(), 0);
    // A viewport height that is a whole multiple of the row height means no row is cut at the
    // bottom.
    EXPECT_EQ(grid->viewport()->height() % row, 0) << grid->viewport()->height() << " / " << row;

    const std::vector<int> designed{94, 136, 146, 66, 125};
    const QRect display = child(w, "lcdMDisp")->geometry();
    const QRect light = child(w, "btnLight")->geometry();
    // 302 columns wider than the design.
    w.resize(900, 700);
    QCoreApplication::processEvents();
    int total = 0;
    for (int c = 0; c < 5; ++c) {
        EXPECT_GT(grid->columnWidth(c), designed[size_t(c)]) << c;
        total += grid->columnWidth(c);
    }
    // All the extra width goes to the columns: 567 + 302 = 869, with every column wider than
    // designed.
    EXPECT_EQ(total, 567 + 900 - 598);
    // The panel above keeps its design: the display and the first key keep their geometry.
    EXPECT_EQ(child(w, "lcdMDisp")->geometry(), display);
    EXPECT_EQ(child(w, "btnLight")->geometry(), light);
    // Back at the design size the columns return to their designed widths.
    w.resize(598, 622);
    QCoreApplication::processEvents();
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(grid->columnWidth(c), designed[size_t(c)]) << c;
}

// The unit is read beside 71-pixel digits, and its prefix and Ω stand side by side.
TEST_F(MainWindow, UnitIsReadableBesideTheDigits) {
    // Ω is shown, and each unit is checked beside it, the empty one included.
    w.SetOhm(true);
    for (TUnit unit : {um, uK, uNone}) {
        w.SetUnitA(unit);
        auto* prefix = child<QLabel>(w, "lcdUnit");
        auto* ohm = child<QLabel>(w, "lcdOHM");
        // The prefix uses the same pixel size as Ω, which is at least 24.
        EXPECT_GE(QFontInfo(ohm->font()).pixelSize(), 24);
        EXPECT_EQ(QFontInfo(prefix->font()).pixelSize(), QFontInfo(ohm->font()).pixelSize());
        // The font chosen for Ω must contain that glyph.
        EXPECT_TRUE(ohm->fontMetrics().inFont(QChar(0x03A9)));
        // Ω starts, after its indent, no left of where the prefix text ends, so the two do not
        // overlap.
        EXPECT_GE(ohm->x() + ohm->indent(),
                  prefix->x() + prefix->fontMetrics().horizontalAdvance(prefix->text()))
            << int(unit);
    }
}

// On a dark desktop the panel's marks and its line-art pictures take the palette's text colour.
TEST(MainWindowPalette, MarksAndPicturesTakeTheTextColourOfADarkPalette) {
    // Built without the fixture so the dark palette is set before the window is first shown.
    Handoff handoff;
    TfrmMain w(handoff);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(45, 45, 45));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    w.setPalette(dark);
    w.show();
    // Turns on one of each kind of mark and picture so that all of them are drawn.
    w.SetBatt(4);
    w.SetBackLight(true);
    w.SetBeepA(true);
    w.SetAuto(true);
    w.SetOhm(true);
    w.SetUnitA(um);
    for (const char* name : {"lcdAuto", "lcdOHM", "lcdUnit"}) {
        // Text marks are checked on their foreground role, since a label may use a role other than
        // WindowText.
        auto* mark = child<QLabel>(w, name);
        EXPECT_EQ(mark->palette().color(mark->foregroundRole()), dark.color(QPalette::Text)) << name;
    }
    for (const char* name : {"lcdBat4", "lcdBackLight", "lcdBeep"}) {
        auto* picture = child<TPicture>(w, name);
        EXPECT_EQ(picture->tint(), dark.color(QPalette::Text)) << name;
        const QImage drawn = picture->grab().toImage();
        int ink = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const QColor px = drawn.pixelColor(x, y);
                // Pixels under alpha 200 are background or edge blending and are skipped; every
                // fairly opaque pixel must be light on the dark panel.
                if (px.alpha() < 200) continue;
                ++ink;
                EXPECT_GT(px.lightness(), 150) << name << " at " << x << "," << y;
            }
        // At least one pixel must be inked, so an empty picture cannot pass.
        EXPECT_GT(ink, 0) << name;
    }
    // The panel's background takes the palette's Base colour.
    EXPECT_EQ(child(w, "pnlLcd")->palette().color(child(w, "pnlLcd")->backgroundRole()),
              dark.color(QPalette::Base));
}
