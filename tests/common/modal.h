// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Answering modal windows: their event loops run inside the call under test, so the answer
// is queued before the call and runs once the window is up.

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <type_traits>

namespace km::test {

// The texts of a window's labels that say something.
inline QStringList labelTexts(const QWidget& w) {
    QStringList texts;
    for (auto* l : w.findChildren<QLabel*>())
        if (!l->text().isEmpty()) texts << l->text();
    return texts;
}

// Runs body on the modal window of type T once its loop runs; no such window fails the test.
template <typename T = QWidget> void onModal(std::type_identity_t<std::function<void(T&)>> body) {
    QTimer::singleShot(0, [body = std::move(body)] {
        auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
        ASSERT_NE(modal, nullptr);
        body(*modal);
    });
}

// Answers the next modal window: records its class and texts, then presses the button that
// reads `press` (its mnemonic '&' aside), or closes the window when it has none.
struct ModalAnswer {
    QString className; // empty: no modal window came
    QStringList texts;

    // A modal window must come.
    void arm(const QString& press = QStringLiteral("OK")) { queue(press, true); }
    // A modal window may come, or not (className tells).
    void armIfAny(const QString& press = QStringLiteral("OK")) { queue(press, false); }

    bool said(const QString& part) const {
        return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(part); });
    }

    // For a call that may return without a modal loop of its own (so nothing ran the answer):
    // serves events until the armed answer has run, at most ms. False: it never ran.
    bool waitAnswered(int ms = 5000) {
        return QTest::qWaitFor([this] { return m_answered; }, ms);
    }

private:
    void queue(const QString& press, bool required) {
        m_answered = false;
        // The guard drops the answer with this helper, should no loop run it in time.
        QTimer::singleShot(0, &m_guard, [this, press, required] {
            m_answered = true;
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) {
                if (required) ADD_FAILURE() << "no modal window came";
                return;
            }
            className = QString::fromLatin1(modal->metaObject()->className());
            for (auto* l : modal->findChildren<QLabel*>())
                texts << l->text();
            for (auto* b : modal->findChildren<QAbstractButton*>())
                if (b->text().remove('&') == press) return b->click();
            modal->close();
        });
    }

    QObject m_guard;
    bool m_answered = false;
};

// Answers every modal window while it lives: `answer` gets the first word on each (true: it
// dealt with it); a file dialog is given `fileName` (cancelled when empty); any other window
// is a message: its texts are kept, one entry a window, and it is closed.
class ModalWatch {
public:
    std::function<bool(QWidget&)> answer;
    QString fileName;
    QStringList messages;

    ModalWatch() {
        m_poll.setInterval(5);
        QObject::connect(&m_poll, &QTimer::timeout, [this] { look(); });
        m_poll.start();
    }

    // Runs body, then lets what it queued happen.
    void run(const std::function<void()>& body) {
        body();
        QCoreApplication::processEvents();
    }

private:
    void look() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) return;
        if (answer && answer(*modal)) return;
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            if (fileName.isEmpty()) return dialog->reject();
            dialog->selectFile(fileName);
            return static_cast<QDialog*>(dialog)->accept();
        }
        messages << labelTexts(*modal).join('\n');
        modal->close();
    }

    QTimer m_poll;
};

} // namespace km::test
