// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window's Inspect mode: one record per part from the window's meter session, through the
// same capture rule as `km305 inspect`, judged on a banner an operator reads across a bench and
// hears. While active the session polls back to back (the interval clock stays as the watch for
// a reply that never comes) and stores no log rows; leaving gives the log its pace back.

#include "capturerule.h"
#include "partid.h"
#include "partrecord.h"
#include "readinglimits.h"

#include <QElapsedTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QTreeWidget;

namespace km {

class MeterSession;

class TInspectPanel : public QWidget {
    Q_OBJECT
public:
    // What the banner says.
    enum class Banner { Open, Waiting, Pass, Fail, Unstable, Captured };

    explicit TInspectPanel(MeterSession& session, QWidget* parent = nullptr);
    ~TInspectPanel() override;

    // Enters or leaves Inspect mode: back-to-back polls and no log rows while on.
    void SetActive(bool active);
    bool Active() const { return FActive; }

    // The capture rule's options and the limits judged (a new rule: what settled so far is dropped).
    void SetCaptureOptions(const capture::Options& options);
    void SetLimits(const Limits& limits) { FLimits = limits; }
    const Limits& limits() const { return FLimits; }

    // The sound a verdict asks for; the default rings the platform bell (once for PASS, three
    // times for FAIL, twice for unstable). Replaceable, e.g. by a test.
    std::function<void(PartRecord::Verdict)> playSound;
    void SetMuted(bool muted);
    bool Muted() const;

    Banner banner() const { return FBanner; }
    QString BannerText() const;
    const std::vector<PartRecord>& Records() const { return FRecords; }
    qint64 PartCount() const { return FParts; }
    qint64 PassCount() const { return FPass; }
    qint64 FailCount() const { return FFail; }
    qint64 UnstableCount() const { return FUnstable; }
    // The part IDs scanned (text + Enter) that wait for their parts, oldest first.
    const std::deque<QString>& PendingIds() const { return FPendingIds; }
    // Forgets the parts and counts (the "Clear" button).
    void Clear();

    // The platform bell, rung n times a short while apart.
    static void RingBell(int times);

signals:
    void recorded(const km::PartRecord& record);

private:
    // The verdict banner and the last part's line below it.
    void buildBanner();
    QHBoxLayout* buildIdRow();
    // What the session's news mean while inspecting: the meter silent, the link closed or opened.
    void wireSession();
    void readingDecoded();
    void pollNext();
    void partIdEntered();
    void record(const capture::Capture& c);
    void setBanner(Banner b, const QString& detail);
    void showCounts();
    void showNotice(const QString& text);

    MeterSession& FSession;
    capture::CaptureRule FRule;
    capture::PartIdPattern FPattern;
    Limits FLimits;
    QElapsedTimer FClock;
    bool FActive = false;
    int FSavedInterval = 0;
    bool FSavedLogging = true;
    Banner FBanner = Banner::Open;
    std::vector<PartRecord> FRecords;
    std::deque<QString> FPendingIds;
    qint64 FParts = 0, FPass = 0, FFail = 0, FUnstable = 0;

    QLabel* lblVerdict = nullptr;
    QLabel* lblDetail = nullptr;
    QLineEdit* edtPartId = nullptr;
    QLabel* lblNextId = nullptr;
    QLabel* lblCounts = nullptr;
    QLabel* lblNotice = nullptr;
    QCheckBox* cbSound = nullptr;
    QTreeWidget* lstParts = nullptr;
};

} // namespace km
