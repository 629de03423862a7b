// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One meter session: everything between a device link and whoever shows or stores the
// readings. The window, `km305 log` and the reliability tests all run this wiring.
//
// Owns the command manager (queue and transmit thread), the poller, the reply assembler,
// the widget-free panel state, the reading table with its row rule and the sampling
// timer. It binds to one IDeviceLink (not owned), applies the link configuration when it
// opens it, and tells its owner what happened through the signals below.
//
// Every member runs on the hand-off's UI thread, and every signal is emitted there.

#include "commandmanager.h"
#include "panelstate.h"
#include "silencewatch.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>

namespace km {

class Handoff;
class IDeviceLink;
class TPoller;
class TReadingLog;
class TReadingTable;
class TReplyAssembler;

class MeterSession : public QObject {
    Q_OBJECT
public:
    // Polls in a row answered by neither an acknowledgement nor a display frame before
    // meterSilent() is emitted.
    static constexpr int kSilentPolls = TSilenceWatch::kDefaultPolls;
    // The sampling clock's period until the owner sets one.
    static constexpr int kDefaultIntervalMs = 1000;

    struct Options {
        // How long a written frame waits for its acknowledgement before it is written again.
        std::chrono::milliseconds resendTimeout{kResendTimeoutMs};
        // Whether the sampling timer polls while connected (off: the owner calls Poll()).
        bool sample = true;
    };
    // The line settings applied to the link once it is open. A link that refuses them still
    // counts as open (LinkConfigured() and linkConfigFailed() say so): its bytes may yet come.
    struct LinkConfig {
        uint32_t baud = 19200;
        uint32_t readTimeoutMs = 100;
        uint32_t writeTimeoutMs = 100;
    };

    MeterSession(Handoff& handoff, Options options, QObject* parent = nullptr);
    explicit MeterSession(Handoff& handoff, QObject* parent = nullptr) : MeterSession(handoff, {}, parent) {}
    // Closes the link (closed() is still emitted), unbinds it, then ends the transmit thread.
    ~MeterSession() override;

    // Binds the link's opened, closed, data-ready and removal events to this session (and
    // unbinds the one before, leaving it as it is); null: none, so every write fails and is
    // ignored. The link must outlive the session or be replaced first.
    void Bind(IDeviceLink* link);
    IDeviceLink* Link() const { return m_link; }
    void SetLinkConfig(const LinkConfig& config) { m_linkConfig = config; }

    // Opens the link and applies the link configuration; false when nothing opened.
    bool Open();
    // False after an Open whose line settings the link refused, until the next Open; a meter
    // silent on such a link says nothing about the meter.
    bool LinkConfigured() const { return m_linkConfigured; }
    const LinkConfig& LinkSettings() const { return m_linkConfig; }
    // Closes the link; closed() follows when it was open.
    void Close();
    bool Connected() const;

    // The sampling tick: queues the pending key, or a poll (the timer calls this).
    void Poll();
    // Queues a key frame: each tick sends the oldest key not yet sent, else a poll.
    void KeyClick(int tag);
    void SetInterval(int ms);
    int Interval() const { return m_timer->interval(); }
    // "Repeat": every reading is a row; off, a reading equal to the last one is skipped.
    void SetRepeat(bool repeat) { m_repeat = repeat; }
    bool Repeat() const { return m_repeat; }
    // Off: decoded readings are shown and announced (readingDecoded) but no row is stored, as
    // while the window inspects parts.
    void SetLogging(bool logging) { m_logging = logging; }
    bool Logging() const { return m_logging; }

    // Bytes from the link (its data-ready event).
    void ReceiveData(const uint8_t* data, uint32_t length);
    // The transmit callback: one frame to the link; a failed write is left to the resends.
    void SendFrame(const uint8_t* buff, int len);
    // Logs the reading now on the panel, unless "Repeat" says skip it. True when stored.
    bool AppendReading();
    // Empties Table(), the rows' numbers going on (a run without a window keeps recent rows only).
    void ForgetRows();
    // True while AppendReading adds a row: the panel's verdict belongs to that row.
    bool Appending() const { return m_appending; }

    // What decoding writes into; a widget panel shows it on panelChanged().
    TPanelState& Panel() { return m_panel; }
    const TPanelState& Panel() const { return m_panel; }
    TReadingTable& Table() const { return *m_table; }
    TCommandManager& CommandManager() const { return *m_commandManager; }
    TPoller& Poller() const { return *m_poller; }
    TReplyAssembler& Assembler() const { return *m_assembler; }
    QTimer& SamplingTimer() const { return *m_timer; }
    // The meter's silence since the link opened (answered at all, silent stretches).
    const TSilenceWatch& Silence() const { return m_silence; }
    // Display frames decoded since the session began (stored as rows or not).
    uint64_t FramesDecoded() const { return m_framesDecoded; }
    // Display frames dropped since the session began because they failed the checksum their
    // meter had shown it sends (each one also a "# " line in the --trace file).
    uint64_t ChecksumFailures() const;

signals:
    void connected();
    // The link opened (connected() came first) but refused the line settings.
    void linkConfigFailed();
    // The link closed, by Close(), by the user or because the bridge went away.
    void closed();
    // The bridge at path was pulled out (after closed() when it was the open one).
    void removed(const QString& path);
    // A display frame was decoded into Panel() (before any row is stored for it).
    void readingDecoded();
    // A reading was stored as row `row` of Table().
    void readingLogged(qsizetype row);
    // The panel state changed (a frame, the link blink, the link closing).
    void panelChanged();
    // kSilentPolls polls in a row went unanswered; said once until the meter answers again.
    void meterSilent();
    // The meter answers again after meterSilent().
    void meterAnswered();
    // A display frame failed its checksum and was dropped; count: ChecksumFailures().
    void frameChecksumFailed(quint64 count);

private:
    void LinkOpened();
    void LinkClosed();
    void TraceNote(const QString& text) const;

    Handoff& m_handoff;
    IDeviceLink* m_link = nullptr;
    LinkConfig m_linkConfig;
    bool m_linkConfigured = true;
    const bool m_sample;
    TPanelState m_panel;
    TReadingTable* m_table;                            // child, deleted with the session
    std::unique_ptr<TReadingLog> m_readingLog;         // holds FOldValue
    std::unique_ptr<TCommandManager> m_commandManager; // queue and transmit thread
    std::unique_ptr<TPoller> m_poller;                 // FSendCommands and FCS
    std::unique_ptr<TReplyAssembler> m_assembler;      // FRecStr
    QTimer* m_timer;                                   // child
    bool m_repeat = true;
    bool m_logging = true;
    bool m_appending = false;
    TSilenceWatch m_silence;
    uint64_t m_framesDecoded = 0;
};

} // namespace km
