// SPDX-License-Identifier: GPL-3.0-or-later
#include "intervalinput.h"

#include "intervalrules.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTimer>

#include <algorithm>

namespace km {

namespace {

// The editing keys every edit has: they move, copy or take back text, they type none.
bool IsEditingShortcut(const QKeyEvent* ke) {
    for (QKeySequence::StandardKey k : {QKeySequence::SelectAll, QKeySequence::Copy, QKeySequence::Cut,
                                        QKeySequence::Paste, QKeySequence::Undo, QKeySequence::Redo})
        if (ke->matches(k)) return true;
    return false;
}

// Only typed characters are filtered; keys that type nothing (arrows, Delete, Home, ...)
// pass, and so do Tab and Shift+Tab, which move on. Ctrl+letter types a control character.
bool IntervalKeyPassed(const QKeyEvent* ke) {
    if (ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab) return true;
    if (IsEditingShortcut(ke)) return true;
    if (ke->modifiers().testFlag(Qt::ControlModifier) && ke->key() >= Qt::Key_At &&
        ke->key() <= Qt::Key_Underscore)
        return false;
    const QString t = ke->text();
    if (t.isEmpty() || t == QChar(0x7F)) return true;
    return IntervalKeyAccepted(t.at(0));
}

bool AllDigits(const QString& text) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return IntervalKeyAccepted(c); });
}

} // namespace

TIntervalInput::TIntervalInput(QLineEdit* edit, QObject* parent) : QObject(parent), m_edit(edit) {
    m_delay = new QTimer(this);
    m_delay->setObjectName(QStringLiteral("timerInputDelay"));
    m_delay->setInterval(1000);
    connect(m_delay, &QTimer::timeout, this, &TIntervalInput::typingPaused);
    m_edit->installEventFilter(this);
    m_edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_edit));
    connect(m_edit, &QLineEdit::textChanged, m_delay, [this] {
        m_delay->stop();
        m_delay->start();
    });
}

bool TIntervalInput::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_edit && event->type() == QEvent::KeyPress && !keyPassed(static_cast<QKeyEvent*>(event)))
        return true; // discarded
    return QObject::eventFilter(watched, event);
}

bool TIntervalInput::keyPassed(const QKeyEvent* key) {
    if (key->matches(QKeySequence::Paste)) {
        // A paste types what the clipboard holds: digits only, as the keys would.
        const QClipboard* clipboard = QGuiApplication::clipboard();
        const QString text = clipboard ? clipboard->text().trimmed() : QString();
        if (!AllDigits(text)) {
            emit notice(QStringLiteral("Not pasted: the sampling interval takes digits only"));
            return false;
        }
        return true;
    }
    return IntervalKeyPassed(key);
}

void TIntervalInput::typingPaused() {
    m_delay->stop();
    QString fixed;
    const int period = ValidateIntervalText(m_edit->text(), &fixed);
    // Setting the text is a change: the reset value is looked at once more a second later.
    const QString typed = m_edit->text();
    if (fixed != typed) {
        m_edit->setText(fixed);
        emit notice(typed.isEmpty()
                        ? QStringLiteral("No sampling interval given: set to %1 ms").arg(fixed)
                        : QStringLiteral("Sampling interval %1 ms is outside %2 to %3 ms: set to %4 ms")
                              .arg(typed)
                              .arg(kMinIntervalMs)
                              .arg(kMaxIntervalMs)
                              .arg(fixed));
    }
    emit intervalChosen(period);
}

} // namespace km
