// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The application's own modal message dialog, built anew for every call.

#include <QDialog>
#include <QSize>
#include <QString>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

class QLabel;
class QPushButton;
class QKeyEvent;
class QFontMetrics;

namespace km {

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp
};
inline constexpr int kMsgDlgBtnCount = 11;

// Modal results of the dialog's buttons.
enum : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrAll = 12,
    mrNoToAll = 13,
    mrYesToAll = 14
};

// A set of button kinds, bit n for the kind with ordinal n.
class TMsgDlgButtons {
public:
    constexpr TMsgDlgButtons() = default;
    constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> kinds) {
        for (TMsgDlgBtn k : kinds)
            m_bits = static_cast<std::uint16_t>(m_bits | bit(k));
    }
    static constexpr TMsgDlgButtons fromBits(std::uint16_t bits) {
        TMsgDlgButtons b;
        b.m_bits = static_cast<std::uint16_t>(bits & ((1u << kMsgDlgBtnCount) - 1));
        return b;
    }
    constexpr bool contains(TMsgDlgBtn k) const { return (m_bits & bit(k)) != 0; }
    constexpr TMsgDlgButtons& operator<<(TMsgDlgBtn k) {
        m_bits = static_cast<std::uint16_t>(m_bits | bit(k));
        return *this;
    }
    constexpr TMsgDlgButtons& operator>>(TMsgDlgBtn k) {
        m_bits = static_cast<std::uint16_t>(m_bits & ~bit(k));
        return *this;
    }
    constexpr std::uint16_t bits() const { return m_bits; }
    constexpr bool empty() const { return m_bits == 0; }
    constexpr int count() const {
        int n = 0;
        for (int i = 0; i < kMsgDlgBtnCount; ++i)
            n += (m_bits >> i) & 1;
        return n;
    }
    constexpr bool operator==(const TMsgDlgButtons&) const = default;

private:
    static constexpr std::uint16_t bit(TMsgDlgBtn k) { return static_cast<std::uint16_t>(1u << k); }
    std::uint16_t m_bits = 0;
};

// Per-kind fixed texts and results.
QString MsgDlgButtonName(TMsgDlgBtn kind);    // "Yes", "NoToAll", ...
QString MsgDlgButtonCaption(TMsgDlgBtn kind); // "&Yes", "N&o to All", ...
int MsgDlgButtonResult(TMsgDlgBtn kind);      // mrYes, ..., mrNone for mbHelp
QString MsgDlgCaption(TMsgDlgType type);      // "Warning", ..., ApplicationTitle() for mtCustom
// The application's title, "KM305B": the caption of its windows that have none of their own and
// the creator of what it writes. The main window's caption is its own ("KM305A v2.01").
QString ApplicationTitle();

// Widths measured once per process, one per button kind (0 until measured).
std::array<int, kMsgDlgBtnCount>& ButtonWidthCache();

// Average character width (x) and character height (y) of a font.
QSize AverageCharSize(const QFontMetrics& canvas);

class TMessageForm : public QDialog {
    Q_OBJECT
public:
    // Empty form with the system's message-box font when the platform names one.
    explicit TMessageForm(QWidget* owner = nullptr);

    QLabel* Message = nullptr;

    int HelpContext() const { return m_helpContext; }
    void SetHelpContext(int ctx) { m_helpContext = ctx; }
    QString HelpFile() const { return m_helpFile; }
    void SetHelpFile(const QString& file) { m_helpFile = file; }

    QPushButton* defaultButton() const { return m_defaultButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }

    // The seven-line text Ctrl+C places on the clipboard.
    QString ComposeDialogText() const;

signals:
    // The Help button: the dialog stays open; whoever offers help connects here.
    void helpRequested(int helpContext, const QString& helpFile);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void reject() override; // close box, Alt+F4: mrCancel

private:
    friend std::unique_ptr<TMessageForm> BuildMsgDialog(const QString&, TMsgDlgType, TMsgDlgButtons);
    bool DialogKeyDown(QKeyEvent* e);
    void addButton(QPushButton* b);

    int m_helpContext = 0;
    QString m_helpFile;
    QPushButton* m_defaultButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
};

std::unique_ptr<TMessageForm> BuildMsgDialog(const QString& msg, TMsgDlgType dlgType, TMsgDlgButtons buttons);
int MsgDialogAt(const QString& msg, TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx, int x, int y,
                const QString& helpFileName);
int ShowMsgDialog(const QString& msg, TMsgDlgType dlgType, TMsgDlgButtons buttons, int helpCtx = 0);

} // namespace km
