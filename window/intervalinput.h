// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The sampling-interval edit's rules: typed characters are digits and Backspace, the editing
// shortcuts pass, a paste is digits or refused (said), and a validator keeps other ways in
// (the context menu, a drop) to digits. A second after typing pauses the text is checked, put
// back within range if it is not (said), and handed on.

#include <QObject>

class QKeyEvent;
class QLineEdit;
class QTimer;

namespace km {

class TIntervalInput : public QObject {
    Q_OBJECT
public:
    // edit: the interval edit; the delay timer, "timerInputDelay", is a child of this object.
    TIntervalInput(QLineEdit* edit, QObject* parent);

signals:
    // The interval to poll at, once typing paused (in range).
    void intervalChosen(int ms);
    // A value the user gave was refused or put back.
    void notice(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Whether a key press reaches the edit.
    bool keyPassed(const QKeyEvent* key);
    void typingPaused();

    QLineEdit* m_edit;
    QTimer* m_delay;
};

} // namespace km
