// SPDX-License-Identifier: GPL-3.0-or-later
#include "metersession.h"

#include "devicetypes.h"
#include "displaydecoder.h"
#include "handoff.h"
#include "hidseam.h"
#include "poller.h"
#include "readinglog.h"
#include "readingtable.h"
#include "replyassembler.h"

namespace km {

MeterSession::MeterSession(Handoff& handoff, Options options, QObject* parent)
    : QObject(parent), m_handoff(handoff), m_sample(options.sample) {
    Q_ASSERT(m_handoff.onUiThread());
    setObjectName(QStringLiteral("meterSession"));
    m_table = new TReadingTable(this);
    m_table->setObjectName(QStringLiteral("cds1"));
    m_readingLog = std::make_unique<TReadingLog>(*m_table);
    // The transmit thread stays paused until a link opens.
    m_commandManager = std::make_unique<TCommandManager>(
        handoff, [this](const uint8_t* buff, int len) { SendFrame(buff, len); }, options.resendTimeout);
    m_poller = std::make_unique<TPoller>(*m_commandManager);
    m_assembler = std::make_unique<TReplyAssembler>(m_panel);
    m_silence.OnSilent = [this] { emit meterSilent(); };
    m_silence.OnAnswered = [this] { emit meterAnswered(); };
    m_assembler->OnAcknowledge = [this] {
        m_silence.Answer();
        m_commandManager->SetEvent();
    };
    m_assembler->OnReadingDecoded = [this] {
        m_silence.Answer();
        ++m_framesDecoded;
        emit panelChanged(); // the panel shows the reading before the row is added
        emit readingDecoded();
        if (m_logging) AppendReading();
    };
    m_assembler->OnChecksumCarried = [this] {
        TraceNote(QStringLiteral("display frames carry a checksum: checked from here on"));
    };
    m_assembler->OnChecksumFailed = [this](const QString& frameHex) {
        const uint64_t count = m_assembler->ChecksumFailures();
        TraceNote(QStringLiteral("display frame failed its checksum, dropped (%1 so far): %2")
                      .arg(count)
                      .arg(HexFrameText(frameHex)));
        emit frameChecksumFailed(count);
    };
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("timerInterval"));
    m_timer->setInterval(kDefaultIntervalMs);
    // A coarse timer may fire up to 5 % late each time, and the lateness adds up: a log
    // sampled every second would fall behind by minutes a day.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &MeterSession::Poll);
}

MeterSession::~MeterSession() {
    // Shutdown order: close the link while everything is alive (its closed handler runs),
    // unbind it, then end and join the transmit thread (a hand-off it waits in still runs).
    if (m_link) m_link->Close();
    Bind(nullptr);
    m_timer->stop();
    m_assembler.reset();
    m_poller.reset();
    m_commandManager.reset();
}

void MeterSession::Bind(IDeviceLink* link) {
    Q_ASSERT(m_handoff.onUiThread());
    if (m_link && m_link != link) {
        // A link that outlives this session must not call back into it.
        m_link->SetOnOpened({});
        m_link->SetOnClosed({});
        m_link->SetOnReadyRead({});
        m_link->SetOnRemoved({});
    }
    m_link = link;
    if (!m_link) return;
    m_link->SetOnOpened([this](QObject*) { LinkOpened(); });
    m_link->SetOnClosed([this](QObject*) { LinkClosed(); });
    m_link->SetOnReadyRead([this](const uint8_t* data, int32_t len) { ReceiveData(data, uint32_t(len)); });
    m_link->SetOnRemoved([this](const THIDDeviceInfo& dev) { emit removed(dev.DevicePath); });
}

bool MeterSession::Open() {
    Q_ASSERT(m_handoff.onUiThread());
    if (!m_link || !m_link->Open()) return false;
    m_linkConfigured =
        m_link->SetConfig(m_linkConfig.baud, m_linkConfig.readTimeoutMs, m_linkConfig.writeTimeoutMs);
    // A link gone again in between refuses too; closed() has said what happened to it.
    if (!m_linkConfigured && m_link->Actived()) emit linkConfigFailed();
    return true;
}

void MeterSession::Close() {
    Q_ASSERT(m_handoff.onUiThread());
    if (m_link) m_link->Close(); // the closed handler does the rest
}

void MeterSession::TraceNote(const QString& text) const {
    // Several meters may share one trace: each note names its bridge.
    const QString path = m_link ? m_link->ActiveDevice().DevicePath : QString();
    hid::traceNote(path.isEmpty() ? text : path + QStringLiteral(": ") + text);
}

uint64_t MeterSession::ChecksumFailures() const {
    return m_assembler->ChecksumFailures();
}

bool MeterSession::Connected() const {
    return m_link && m_link->Actived();
}

void MeterSession::LinkOpened() {
    m_assembler->Clear(); // a frame cut off by the last disconnection must not glue onto this link's replies
    m_silence.Start();
    if (m_sample) m_timer->start();
    m_commandManager->Start();
    emit connected();
}

void MeterSession::LinkClosed() {
    m_commandManager->Stop();
    m_timer->stop();
    m_panel.SetUSB(false);
    emit closed();
    emit panelChanged();
}

void MeterSession::Poll() {
    Q_ASSERT(m_handoff.onUiThread());
    m_silence.PollSent();
    m_poller->Tick();
}

void MeterSession::KeyClick(int tag) {
    m_poller->KeyClick(tag);
}

void MeterSession::SetInterval(int ms) {
    m_timer->setInterval(ms);
}

void MeterSession::ReceiveData(const uint8_t* data, uint32_t length) {
    Q_ASSERT(m_handoff.onUiThread());
    m_assembler->CP21101_ReceiveData(data, length);
    emit panelChanged();
}

void MeterSession::SendFrame(const uint8_t* buff, int len) {
    // A failed write is ignored: the transmit loop writes the frame again by its own rule.
    if (m_link) (void)m_link->Write(buff, len);
}

void MeterSession::ForgetRows() {
    m_readingLog->forgetRows();
}

bool MeterSession::AppendReading() {
    Q_ASSERT(m_handoff.onUiThread());
    struct Appending {
        bool& flag;
        explicit Appending(bool& f) : flag(f) { flag = true; }
        ~Appending() { flag = false; }
    };
    bool stored = false;
    {
        const Appending appending(m_appending);
        stored = m_readingLog->AppendReading(m_panel.MainDisp, m_panel.SubDisp, m_panel.Ohm, m_panel.UnitA,
                                             m_repeat, QDateTime::currentDateTime(),
                                             verdictFromPanel(m_panel.Comp, m_panel.Pass, m_panel.Fail));
    }
    if (stored) emit readingLogged(m_table->recordCount() - 1);
    return stored;
}

} // namespace km
