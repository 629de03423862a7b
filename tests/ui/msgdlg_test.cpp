// SPDX-License-Identifier: GPL-3.0-or-later
// The message dialog: buttons and results, layout and wrapping, copying, Help, right-to-left.
#include "messagedialog.h"

#include "modal.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace km;
using km::test::onModal;

namespace {

// Names of the form's direct child buttons in child order, which is the order the form created
// them in.
QStringList buttonNames(const TMessageForm& f) {
    QStringList names;
    for (QPushButton* b : f.findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        names << b->objectName();
    return names;
}

// Only direct children are searched, so a button nested inside another child widget is not found.
QPushButton* button(const TMessageForm& f, const QString& name) {
    return f.findChild<QPushButton*>(name, Qt::FindDirectChildrenOnly);
}

// Integer a × b / c rounded half up, by doubling the numerator and adding c before dividing by 2c.
// For example roundMul(8, 7, 4) = (112 + 4) / 8 = 14 and roundMul(8, 15, 8) = (240 + 8) / 16 = 15.
int roundMul(int a, int b, int c) {
    return (2 * a * b + c) / (2 * c);
}

// Layout distances in pixels, all derived from the font's average character size.
struct Units {
    int hMargin, vMargin, hSpacing, vSpacing, minButton, buttonHeight, buttonSpacing;
};

// Horizontal distances are quarters of the average width and vertical ones eighths of its height.
// With a 7 × 15 average this gives margins 14 and 15, spacings 18 and 19, minimum button width 88,
// button height 26 and button spacing 7.
Units unitsOf(const TMessageForm& f) {
    const QSize avg = AverageCharSize(QFontMetrics(f.font()));
    const int x = avg.width(), y = avg.height();
    return {roundMul(8, x, 4),  roundMul(8, y, 8),  roundMul(10, x, 4), roundMul(10, y, 8),
            roundMul(50, x, 4), roundMul(14, y, 8), roundMul(4, x, 4)};
}

// Shows the form without a modal loop, presses key on whatever holds the focus, and reports
// the result, or -1 when the dialog stayed open.
int pressOn(TMessageForm& f, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // Shown without exec(), so the key press is handled at once instead of waiting in a modal
    // loop.
    f.show();
    // A form without buttons has no focus widget, so the key goes to the form itself.
    QWidget* target = f.focusWidget() ? f.focusWidget() : &f;
    QTest::keyClick(target, key, mods);
    // The result is only meaningful once the key has hidden the form.
    return f.isVisible() ? -1 : f.result();
}

} // namespace

// One row of the button table: the set asked for and what the built form must show and return.
struct ButtonCase {
    TMsgDlgButtons set;
    TMsgDlgType type;
    QStringList names;
    QString defaultName; // empty: none
    QString cancelName;  // empty: none
    int enterResult;     // -1: stays open
    int escResult;       // -1: stays open
};

class MsgDlgButtons : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(MsgDlgButtons, OrderDefaultCancelAndResults) {
    const ButtonCase& c = GetParam();
    // The order in which buttons are given in the set does not matter, as the second row shows:
    // {No, Yes} still yields Yes then No.
    auto f = BuildMsgDialog(QStringLiteral("Message"), c.type, c.set);
    EXPECT_EQ(buttonNames(*f), c.names);
    EXPECT_EQ(f->defaultButton() ? f->defaultButton()->objectName() : QString(), c.defaultName);
    EXPECT_EQ(f->cancelButton() ? f->cancelButton()->objectName() : QString(), c.cancelName);
    // The first button created holds the focus.
    if (!c.names.isEmpty()) {
        EXPECT_EQ(f->focusWidget(), button(*f, c.names.first()));
    }
    // Enter presses the focused first button, not necessarily the default one, as the
    // Abort/Retry/Ignore row shows.
    EXPECT_EQ(pressOn(*f, Qt::Key_Return), c.enterResult);

    // A fresh form is needed because Enter may already have closed the first.
    auto g = BuildMsgDialog(QStringLiteral("Message"), c.type, c.set);
    EXPECT_EQ(pressOn(*g, Qt::Key_Escape), c.escResult);
    // The close box always ends it with Cancel.
    g->close();
    // Only a form that Esc left open can still be closed here, and closing it must give mrCancel
    // even without a Cancel button.
    if (c.escResult == -1) {
        EXPECT_EQ(g->result(), mrCancel);
    }
}

// The last row asks for all eleven buttons: OK is the default and Cancel the cancel button, yet
// Enter gives mrYes because Yes comes first and holds the focus.
INSTANTIATE_TEST_SUITE_P(
    Table, MsgDlgButtons,
    ::testing::Values(
        ButtonCase{{mbYes, mbNo}, mtConfirmation, {"Yes", "No"}, "Yes", "No", mrYes, mrNo},
        ButtonCase{{mbNo, mbYes}, mtConfirmation, {"Yes", "No"}, "Yes", "No", mrYes, mrNo},
        ButtonCase{{mbOK}, mtInformation, {"OK"}, "OK", "OK", mrOk, mrOk},
        ButtonCase{{mbCancel, mbOK}, mtWarning, {"OK", "Cancel"}, "OK", "Cancel", mrOk, mrCancel},
        ButtonCase{
            {mbYes, mbNo, mbCancel}, mtWarning, {"Yes", "No", "Cancel"}, "Yes", "Cancel", mrYes, mrCancel},
        // Retry is the default, yet Enter presses the focused first button; no cancel button: Esc does
        // nothing.
        ButtonCase{
            {mbIgnore, mbRetry, mbAbort}, mtError, {"Abort", "Retry", "Ignore"}, "Retry", "", mrAbort, -1},
        ButtonCase{{mbHelp}, mtCustom, {"Help"}, "", "", -1, -1},
        ButtonCase{
            TMsgDlgButtons::fromBits(0x7FF),
            mtCustom,
            {"Yes", "No", "OK", "Cancel", "Abort", "Retry", "Ignore", "All", "NoToAll", "YesToAll", "Help"},
            "OK",
            "Cancel",
            mrYes,
            mrCancel}));

TEST(MsgDlg, CaptionsIconsAndButtonTexts) {
    struct Row {
        TMsgDlgType type;
        const char* caption;
        bool icon;
    };
    for (const Row& r : {Row{mtWarning, "Warning", true}, Row{mtError, "Error", true},
                         Row{mtInformation, "Information", true}, Row{mtConfirmation, "Confirm", true},
                         Row{mtCustom, "KM305B", false}}) {
        // The title comes from the message type, and only mtCustom is built without an icon label
        // named "Image".
        auto f = BuildMsgDialog(QStringLiteral("x"), r.type, {mbOK});
        EXPECT_EQ(f->windowTitle(), QString::fromLatin1(r.caption));
        QLabel* image = f->findChild<QLabel*>(QStringLiteral("Image"));
        EXPECT_EQ(image != nullptr, r.icon) << r.caption;
        if (image) {
            EXPECT_FALSE(image->pixmap().isNull());
        }
    }
    // The captions carry & mnemonics except OK and Cancel, and "No to All" uses "&o" because "&N"
    // is already taken by No.
    const char* captions[] = {"&Yes",    "&No",  "OK",         "Cancel",      "&Abort", "&Retry",
                              "&Ignore", "&All", "N&o to All", "Yes to &All", "&Help"};
    // The results in button order; Help maps to 0 and, as HelpNeverCloses shows, leaves the form
    // open.
    const int results[] = {6, 7, 1, 2, 3, 4, 5, 12, 13, 14, 0};
    // 0xFFFF sets bits beyond the buttons that exist, yet exactly kMsgDlgBtnCount buttons are
    // made, so the extra bits are ignored.
    auto f = BuildMsgDialog(QStringLiteral("x"), mtCustom, TMsgDlgButtons::fromBits(0xFFFF));
    const auto buttons = f->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(buttons.size(), kMsgDlgBtnCount);
    for (int k = 0; k < kMsgDlgBtnCount; ++k) {
        EXPECT_EQ(buttons[k]->text(), QString::fromLatin1(captions[k]));
        EXPECT_EQ(MsgDlgButtonResult(static_cast<TMsgDlgBtn>(k)), results[k]);
    }
}

TEST(MsgDlg, ShortMessageWithIconLayout) {
    auto f = BuildMsgDialog(QStringLiteral("Hi"), mtInformation, {mbOK});
    const Units u = unitsOf(*f);
    const QLabel* msg = f->Message;
    ASSERT_NE(msg, nullptr);
    // The label must be exactly the word-wrapped bounding box of the text in a 10000-pixel-wide
    // area, which for "Hi" is a single unwrapped line.
    const QRect textBox = QFontMetrics(f->font()).boundingRect(QRect(0, 0, 10000, 0), Qt::TextWordWrap, "Hi");
    EXPECT_EQ(msg->size(), textBox.size());
    // The text starts after the margin, the 32-pixel icon and the horizontal spacing.
    EXPECT_EQ(msg->pos(), QPoint(u.hMargin + 32 + u.hSpacing, u.vMargin));
    EXPECT_EQ(f->findChild<QLabel*>(QStringLiteral("Image"))->geometry(),
              QRect(u.hMargin, u.vMargin, 32, 32));

    const QPushButton* ok = button(*f, "OK");
    // A button is as wide as its cached caption width or the minimum, whichever is larger.
    const int bw = std::max(u.minButton, ButtonWidthCache()[mbOK]);
    const int iconTextWidth = textBox.width() + 32 + u.hSpacing;
    // The text is shorter than the icon, so the icon's height alone decides where the buttons go.
    ASSERT_LT(textBox.height(), 32);
    // Buttons sit below the 32-pixel icon, the single one centred.
    EXPECT_EQ(ok->geometry(), QRect((f->width() - bw) / 2, 32 + u.vMargin + u.vSpacing, bw, u.buttonHeight));
    // The width is the wider of the icon-plus-text row and the button, plus both margins.
    EXPECT_EQ(f->width(), std::max(iconTextWidth, bw) + 2 * u.hMargin);
    EXPECT_EQ(f->height(), 32 + u.buttonHeight + u.vSpacing + 2 * u.vMargin);
    EXPECT_FALSE(f->isSizeGripEnabled());
    // Equal minimum and maximum sizes make the form fixed in size.
    EXPECT_EQ(f->minimumSize(), f->maximumSize());

    // Centred on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Centred by the frame geometry with integer halves, so the title bar and borders count too.
    EXPECT_EQ(f->x(), screen.width() / 2 - f->frameGeometry().width() / 2);
    EXPECT_EQ(f->y(), screen.height() / 2 - f->frameGeometry().height() / 2);
}

TEST(MsgDlg, LongMessagesWrapAtHalfTheScreen) {
    const int half = QGuiApplication::primaryScreen()->geometry().width() / 2;
    QString words;
    // Repeats a word until the text is at least one and a half screen widths wide in the
    // message-box font.
    while (QFontMetrics(QApplication::font("QMessageBoxLabel")).horizontalAdvance(words) < 3 * half)
        words += QStringLiteral("reading ");
    auto wrapped = BuildMsgDialog(words, mtCustom, {mbOK});
    const Units u = unitsOf(*wrapped);
    // Wrapping at half the screen turns that width into at least three lines.
    EXPECT_LE(wrapped->Message->width(), half);
    EXPECT_GE(wrapped->Message->height(), 3 * QFontMetrics(wrapped->font()).lineSpacing());
    EXPECT_EQ(wrapped->Message->pos(), QPoint(u.hMargin, u.vMargin)); // no icon: at the margin
    EXPECT_EQ(wrapped->width(), wrapped->Message->width() + 2 * u.hMargin);

    // A run of W with no break point cannot wrap, so the label grows past half the screen and
    // stays one line high.
    const QString unbroken(words.size(), QLatin1Char('W'));
    auto wide = BuildMsgDialog(unbroken, mtCustom, {mbOK});
    EXPECT_GT(wide->Message->width(), half);
    EXPECT_EQ(wide->Message->height(), QFontMetrics(wide->font()).height());
}

TEST(MsgDlg, ButtonWidthCacheIsMeasuredOnceAndReused) {
    auto& cache = ButtonWidthCache();
    auto f = BuildMsgDialog(QStringLiteral("x"), mtCustom, {mbYesToAll});
    const QFontMetrics fm(f->font());
    // The cached width is the caption's advance without the & plus 8.
    EXPECT_EQ(cache[mbYesToAll], fm.horizontalAdvance(QStringLiteral("Yes to All")) + 8);

    const int saved = cache[mbAbort];
    // Overriding the shared cache proves that building reads it instead of measuring again. It is
    // restored afterwards because later tests use the same cache.
    cache[mbAbort] = 400;
    auto g = BuildMsgDialog(QStringLiteral("x"), mtCustom, {mbAbort, mbOK});
    EXPECT_EQ(button(*g, "Abort")->width(), 400);
    EXPECT_EQ(button(*g, "OK")->width(), 400); // one width for all buttons of a dialog
    cache[mbAbort] = saved;
}

TEST(MsgDlg, CtrlCCopiesTheSevenLinesAndCtrlShiftCNothing) {
    const QString question = QStringLiteral("Are you sure that you want to delete this record?");
    auto f = BuildMsgDialog(question, mtConfirmation, {mbYes, mbNo});
    QClipboard* cb = QGuiApplication::clipboard();
    cb->setText(QStringLiteral("before"));

    // Ctrl+Shift+C must neither copy anything nor close the form.
    EXPECT_EQ(pressOn(*f, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier), -1);
    EXPECT_EQ(cb->text(), QStringLiteral("before"));

    EXPECT_EQ(pressOn(*f, Qt::Key_C, Qt::ControlModifier), -1);
    // The copy is the caption, the message and the button captions (without &, each followed by
    // three spaces), each block framed by lines of 27 hyphens. Every line ends in CRLF.
    const QString d(27, QLatin1Char('-'));
    EXPECT_EQ(cb->text(), d + "\r\nConfirm\r\n" + d + "\r\n" + question + "\r\n" + d + "\r\nYes   No   \r\n" +
                              d + "\r\n");

    // Also with the focus on the form itself (no buttons at all).
    auto bare = BuildMsgDialog(QStringLiteral("a\nb"), mtCustom, {});
    EXPECT_EQ(pressOn(*bare, Qt::Key_C, Qt::ControlModifier), -1);
    // With no buttons the button line is empty, and a newline inside the message stays a bare LF.
    EXPECT_EQ(cb->text(), d + "\r\nKM305B\r\n" + d + "\r\na\nb\r\n" + d + "\r\n\r\n" + d + "\r\n");
}

TEST(MsgDlg, HelpNeverCloses) {
    auto f = BuildMsgDialog(QStringLiteral("x"), mtInformation, {mbHelp});
    // The help context number is what helpRequested carries when Help is clicked.
    f->SetHelpContext(42);
    QSignalSpy help(f.get(), &TMessageForm::helpRequested);
    f->show();
    button(*f, "Help")->click();
    EXPECT_TRUE(f->isVisible());
    ASSERT_EQ(help.count(), 1);
    EXPECT_EQ(help.at(0).at(0).toInt(), 42);
    f->close();
    EXPECT_EQ(f->result(), mrCancel);
}

TEST(MsgDlg, ShowMsgDialogRunsModallyAndReturnsTheButton) {
    int seen = -1;
    // The handler inspects the modal window while it runs and then dismisses it with Esc.
    onModal([&](QWidget& w) {
        seen = w.windowTitle() == "Confirm";
        QTest::keyClick(w.focusWidget(), Qt::Key_Escape);
    });
    // For Yes/No, Esc triggers No, the cancel button.
    EXPECT_EQ(ShowMsgDialog(QStringLiteral("Delete?"), mtConfirmation, {mbYes, mbNo}, 0), mrNo);
    EXPECT_EQ(seen, 1);
    // No modal widget may be left over once the call has returned.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    QPoint pos;
    onModal([&](QWidget& w) {
        pos = w.pos();
        w.findChild<QPushButton*>("Retry")->click();
    });
    // MsgDialogAt places the window at the given 17, 23 instead of centring it.
    EXPECT_EQ(MsgDialogAt(QStringLiteral("x"), mtError, {mbAbort, mbRetry}, 0, 17, 23, QString()), mrRetry);
    EXPECT_EQ(pos, QPoint(17, 23));
}

TEST(MsgDlg, RightToLeftMirrorsTextAndIconApart) {
    // The direction is set only while the form is built, so its geometry is fixed then and stays
    // mirrored after the reset.
    QApplication::setLayoutDirection(Qt::RightToLeft);
    auto f = BuildMsgDialog(QStringLiteral("Hi there"), mtWarning, {mbOK});
    QApplication::setLayoutDirection(Qt::LeftToRight);
    const Units u = unitsOf(*f);
    const QRect icon = f->findChild<QLabel*>(QStringLiteral("Image"))->geometry();
    const QRect text = f->Message->geometry();
    EXPECT_EQ(text.left(), u.hMargin);
    // QRect::right() is inclusive, hence the -1 for an icon flush with the right margin.
    EXPECT_EQ(icon.right(), f->width() - u.hMargin - 1);
    EXPECT_FALSE(icon.intersects(text));
}
