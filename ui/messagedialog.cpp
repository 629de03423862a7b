// SPDX-License-Identifier: GPL-3.0-or-later
#include "messagedialog.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <utility>

namespace km {

namespace {

// One row per button kind. The name becomes the button's object name, the caption its text (with &
// marking the mnemonic), and the result the modal result the button closes the dialog with.
struct ButtonKind {
    const char* name;
    const char* caption;
    int result;
};

// Indexed by the TMsgDlgBtn ordinal, so the rows must stay in the enum's order. Help carries
// mrNone, which addButton turns into a help request instead of closing the dialog.
constexpr std::array<ButtonKind, kMsgDlgBtnCount> kButtons{{
    {"Yes", "&Yes", mrYes},
    {"No", "&No", mrNo},
    {"OK", "OK", mrOk},
    {"Cancel", "Cancel", mrCancel},
    {"Abort", "&Abort", mrAbort},
    {"Retry", "&Retry", mrRetry},
    {"Ignore", "&Ignore", mrIgnore},
    {"All", "&All", mrAll},
    {"NoToAll", "N&o to All", mrNoToAll},
    {"YesToAll", "Yes to &All", mrYesToAll},
    {"Help", "&Help", mrNone},
}};

// Name of the dynamic property under which each button stores its modal result; the click handler
// reads it back.
constexpr const char* kResultProperty = "modalResult";
constexpr int kIconSize = 32;

// a * b / c to the nearest integer, as the dialog-unit conversions want.
int mulDiv(int a, int b, int c) {
    // The product is taken in 64 bits so a large a*b cannot overflow an int. Adding c before
    // dividing by 2c rounds halves up: mulDiv(10, 7, 8) gives 70/8 = 8.75, computed as (140 + 8) /
    // 16 = 9.
    const long long p = static_cast<long long>(a) * b;
    return static_cast<int>((2 * p + c) / (2 * c));
}

// Sets has to false only for mtCustom, and the returned pixmap id must then not be used.
QStyle::StandardPixmap iconFor(TMsgDlgType t, bool& has) {
    has = true;
    switch (t) {
    case mtWarning:
        return QStyle::SP_MessageBoxWarning;
    case mtError:
        return QStyle::SP_MessageBoxCritical;
    case mtInformation:
        return QStyle::SP_MessageBoxInformation;
    case mtConfirmation:
        return QStyle::SP_MessageBoxQuestion;
    case mtCustom:
        break;
    }
    has = false;
    return QStyle::SP_CustomBase;
}

QString withoutAmpersands(QString s) {
    return s.remove(QLatin1Char('&'));
}

// Falls back to a 1024×768 area when there is no primary screen, so the layout still has a width
// to halve and a centre to use.
QRect screenRect() {
    if (QScreen* s = QGuiApplication::primaryScreen()) return s->geometry();
    return QRect(0, 0, 1024, 768);
}

} // namespace

// kButtons.at throws std::out_of_range for any value outside the eleven ordinals of TMsgDlgBtn.
QString MsgDlgButtonName(TMsgDlgBtn kind) {
    return QString::fromLatin1(kButtons.at(kind).name);
}
QString MsgDlgButtonCaption(TMsgDlgBtn kind) {
    return QString::fromLatin1(kButtons.at(kind).caption);
}
int MsgDlgButtonResult(TMsgDlgBtn kind) {
    return kButtons.at(kind).result;
}

QString MsgDlgCaption(TMsgDlgType type) {
    switch (type) {
    case mtWarning:
        return QStringLiteral("Warning");
    case mtError:
        return QStringLiteral("Error");
    case mtInformation:
        return QStringLiteral("Information");
    case mtConfirmation:
        return QStringLiteral("Confirm");
    case mtCustom:
        break;
    }
    return ApplicationTitle();
}

QString ApplicationTitle() {
    return QStringLiteral("KM305B");
}

// The cache is zero-initialised on first use. A zero entry means that kind has not been measured
// yet.
std::array<int, kMsgDlgBtnCount>& ButtonWidthCache() {
    static std::array<int, kMsgDlgBtnCount> cache{};
    return cache;
}

// Width is the advance of the 52 letters divided by 52 and truncated, e.g. 364 px gives 7. Height
// is the font's full line height.
QSize AverageCharSize(const QFontMetrics& canvas) {
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return QSize(canvas.horizontalAdvance(letters) / 52, canvas.height());
}

TMessageForm::TMessageForm(QWidget* owner) : QDialog(owner) {
    // QApplication keeps the platform's message-box font under this class name; without
    // one it hands back the ordinary application font.
    setFont(QApplication::font("QMessageBoxLabel"));
}

// The event filter lets DialogKeyDown see Ctrl+C while a button has the focus. A click reads the
// button's result and closes the dialog with it; for mrNone (Help) it emits helpRequested with the
// form's current help context and file and leaves the dialog open.
void TMessageForm::addButton(QPushButton* b) {
    b->installEventFilter(this);
    connect(b, &QPushButton::clicked, this, [this, b] {
        const int r = b->property(kResultProperty).toInt();
        if (r != mrNone)
            done(r);
        else
            emit helpRequested(m_helpContext, m_helpFile);
    });
}

// Lines end in CRLF: a 27-dash divider, the title, a divider, the message (empty when there is no
// Message label), a divider, each direct-child button's caption without & marks followed by three
// spaces, and a closing divider.
QString TMessageForm::ComposeDialogText() const {
    const QString divider(27, QLatin1Char('-'));
    const QString crlf = QStringLiteral("\r\n");
    QString captions;
    for (QPushButton* b : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        captions += withoutAmpersands(b->text()) + QStringLiteral("   ");
    return divider + crlf + windowTitle() + crlf + divider + crlf + (Message ? Message->text() : QString()) +
           crlf + divider + crlf + captions + crlf + divider + crlf;
}

bool TMessageForm::DialogKeyDown(QKeyEvent* e) {
    // The keypad flag is masked out. Any other extra modifier, such as Shift, means the key is not
    // handled here.
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    if (e->key() != Qt::Key_C || mods != Qt::ControlModifier) return false;
    // Beeps as feedback, then copies. Returning true tells both callers the key is consumed.
    QApplication::beep();
    if (QClipboard* cb = QGuiApplication::clipboard())
        cb->setText(ComposeDialogText(), QClipboard::Clipboard);
    return true;
}

bool TMessageForm::eventFilter(QObject* watched, QEvent* e) {
    // The form sees key presses before its buttons do.
    if (e->type() == QEvent::KeyPress && DialogKeyDown(static_cast<QKeyEvent*>(e))) return true;
    // Every other event reaches the watched button unchanged.
    return QDialog::eventFilter(watched, e);
}

void TMessageForm::keyPressEvent(QKeyEvent* e) {
    if (DialogKeyDown(e)) return;
    // Only Esc with no modifiers counts. The click goes through addButton's handler, so Esc
    // returns that button's result, e.g. mrOk when OK is the Esc button.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        // Esc presses the cancel button; without one it does nothing.
        if (m_cancelButton) m_cancelButton->click();
        return;
    }
    // Other keys get QDialog's handling; Enter, for example, presses the default button.
    QDialog::keyPressEvent(e);
}

// Closing from the frame or Alt+F4 returns mrCancel whatever buttons are shown, even when there is
// no Cancel button.
void TMessageForm::reject() {
    done(mrCancel);
}

namespace {

// Margins, spacings and button sizes in dialog units: quarters of the average character's width,
// eighths of its height.
struct MsgDialogUnits {
    int hMargin, vMargin, hSpacing, vSpacing, minButtonWidth, buttonHeight, buttonSpacing;
};

// Example for a 7×16 average character: margins 14 and 16, spacings 18 and 20, minimum button
// width 88, button height 28, button spacing 7.
MsgDialogUnits DialogUnits(const QFontMetrics& fm) {
    const QSize avg = AverageCharSize(fm);
    return {mulDiv(8, avg.width(), 4),   mulDiv(8, avg.height(), 8), mulDiv(10, avg.width(), 4),
            mulDiv(10, avg.height(), 8), mulDiv(50, avg.width(), 4), mulDiv(14, avg.height(), 8),
            mulDiv(4, avg.width(), 4)};
}

// The widest caption of the buttons shown, each kind measured once per process.
int ButtonWidthFor(const QFontMetrics& fm, TMsgDlgButtons buttons, int minimum) {
    auto& cache = ButtonWidthCache();
    int width = minimum;
    for (int k = 0; k < kMsgDlgBtnCount; ++k) {
        const auto kind = static_cast<TMsgDlgBtn>(k);
        if (!buttons.contains(kind)) continue;
        // Measured with the metrics of the first dialog that needs this kind; every later dialog
        // reuses that number.
        if (cache[k] == 0) {
            const QRect r = fm.boundingRect(QRect(), Qt::TextSingleLine | Qt::TextShowMnemonic,
                                            MsgDlgButtonCaption(kind));
            // Adds 8 px to the caption's bounding width. TextShowMnemonic hides the & mark, so it
            // is not measured.
            cache[k] = r.width() + 8;
        }
        width = std::max(width, cache[k]);
    }
    return width;
}

// Plain text, so markup in the message is shown literally. Word wrap matches the boundingRect that
// sized the label.
QLabel* MessageLabel(QWidget* form, const QString& msg, const QRect& place) {
    auto* label = new QLabel(form);
    label->setObjectName(QStringLiteral("Message"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setText(msg);
    label->setGeometry(place);
    return label;
}

// The button Enter presses (OK, else Yes, else Retry) and the one Esc presses (Cancel, else
// No, else OK).
std::pair<TMsgDlgBtn, TMsgDlgBtn> DefaultAndCancel(TMsgDlgButtons buttons) {
    // Retry is the fallback even when it is absent; a kind not in the set matches no button, so no
    // button becomes default. OK plays the same role for the Esc button.
    TMsgDlgBtn defaultKind = mbRetry;
    if (buttons.contains(mbOK))
        defaultKind = mbOK;
    else if (buttons.contains(mbYes))
        defaultKind = mbYes;
    TMsgDlgBtn cancelKind = mbOK;
    if (buttons.contains(mbCancel))
        cancelKind = mbCancel;
    else if (buttons.contains(mbNo))
        cancelKind = mbNo;
    return {defaultKind, cancelKind};
}

} // namespace

std::unique_ptr<TMessageForm> BuildMsgDialog(const QString& msg, TMsgDlgType dlgType,
                                             TMsgDlgButtons buttons) {
    // The form has no owner widget; the returned unique_ptr alone decides its lifetime.
    auto form = std::make_unique<TMessageForm>();
    const bool rtl = QApplication::layoutDirection() == Qt::RightToLeft;
    form->setLayoutDirection(QApplication::layoutDirection());
    form->setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    // Metrics come from the message-box font set in the constructor, so every size below follows
    // that font.
    const QFontMetrics fm(form->font());
    const auto [hMargin, vMargin, hSpacing, vSpacing, minButtonWidth, buttonHeight, buttonSpacing] =
        DialogUnits(fm);

    const int buttonWidth = ButtonWidthFor(fm, buttons, minButtonWidth);

    const QRect screen = screenRect();
    // The text wraps within half the screen's width; the height is whatever the wrapped lines
    // need.
    const QRect textBox = fm.boundingRect(QRect(0, 0, screen.width() / 2, 0),
                                          Qt::AlignLeft | Qt::TextWordWrap | Qt::TextExpandTabs, msg);
    const int textW = textBox.width();
    const int textH = textBox.height();

    bool hasIcon = false;
    const QStyle::StandardPixmap sp = iconFor(dlgType, hasIcon);
    int iconTextWidth = textW;
    int iconTextHeight = textH;
    // With an icon, the text row widens by the 32 px icon plus hSpacing and is at least as tall as
    // the icon.
    if (hasIcon) {
        iconTextWidth += kIconSize + hSpacing;
        iconTextHeight = std::max(iconTextHeight, kIconSize);
    }

    const int n = buttons.count();
    // Example: two buttons 88 wide with spacing 7 give 2*88 + 7 = 183. With no buttons the group
    // takes no width.
    const int groupWidth = n > 0 ? n * buttonWidth + (n - 1) * buttonSpacing : 0;
    // The client area fits the wider of the text row and the button group, with a margin on each
    // side.
    const int clientWidth = std::max(iconTextWidth, groupWidth) + 2 * hMargin;
    const int clientHeight = iconTextHeight + buttonHeight + vSpacing + 2 * vMargin;
    // A fixed size stops the user from resizing. Both numbers are the client area, not the frame.
    form->setFixedSize(clientWidth, clientHeight);

    const QSize frame = form->frameGeometry().size();
    // Centres the frame on the whole screen geometry, not on its free area.
    form->move(screen.x() + screen.width() / 2 - frame.width() / 2,
               screen.y() + screen.height() / 2 - frame.height() / 2);

    form->setWindowTitle(MsgDlgCaption(dlgType));

    if (hasIcon) {
        auto* image = new QLabel(form.get());
        image->setObjectName(QStringLiteral("Image"));
        image->setPixmap(form->style()->standardIcon(sp, nullptr, form.get()).pixmap(kIconSize, kIconSize));
        // Mirrored along with the text, so the two never overlap when reading right to left.
        const int left = rtl ? clientWidth - hMargin - kIconSize : hMargin;
        image->setGeometry(left, vMargin, kIconSize, kIconSize);
    }
    // The label starts after the icon and its spacing. For right-to-left layouts it is mirrored
    // about the client width, so it ends where it would otherwise begin.
    int labelLeft = hMargin + (iconTextWidth - textW);
    if (rtl) labelLeft = clientWidth - labelLeft - textW;
    form->Message = MessageLabel(form.get(), msg, QRect(labelLeft, vMargin, textW, textH));

    const auto [defaultKind, cancelKind] = DefaultAndCancel(buttons);

    // Buttons are centred as a group and laid out left to right in enum order, Yes first, directly
    // below the text row.
    int left = (clientWidth - groupWidth) / 2;
    const int top = iconTextHeight + vMargin + vSpacing;
    for (int k = 0; k < kMsgDlgBtnCount; ++k) {
        const auto kind = static_cast<TMsgDlgBtn>(k);
        if (!buttons.contains(kind)) continue;
        auto* b = new QPushButton(MsgDlgButtonCaption(kind), form.get());
        b->setObjectName(MsgDlgButtonName(kind));
        b->setProperty(kResultProperty, MsgDlgButtonResult(kind));
        b->setGeometry(left, top, buttonWidth, buttonHeight);
        if (kind == defaultKind) {
            b->setDefault(true);
            form->m_defaultButton = b;
        }
        // The Esc key in keyPressEvent clicks this recorded button.
        if (kind == cancelKind) form->m_cancelButton = b;
        form->addButton(b);
        // Qt would otherwise hand the focus to the default button; the first one holds it.
        if (!form->focusWidget()) b->setFocus();
        left += buttonWidth + buttonSpacing;
    }
    return form;
}

int MsgDialogAt(const QString& msg, TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx, int x, int y,
                const QString& helpFileName) {
    std::unique_ptr<TMessageForm> form = BuildMsgDialog(msg, dlgType, buttons);
    // The help context and file are only read when Help is clicked, through helpRequested.
    form->SetHelpContext(helpCtx);
    form->SetHelpFile(helpFileName);
    // Negative coordinates keep the centred place BuildMsgDialog gave.
    if (x >= 0) form->move(x, form->y());
    if (y >= 0) form->move(form->x(), y);
    form->setWindowModality(Qt::ApplicationModal);
    // exec blocks until done() is called and returns the value it was given. The form is destroyed
    // when the unique_ptr leaves this function.
    return form->exec();
}

int ShowMsgDialog(const QString& msg, TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx) {
    // -1 for both coordinates keeps the centred place, and there is no help file.
    return MsgDialogAt(msg, dlgType, buttons, helpCtx, -1, -1, QString());
}

} // namespace km
