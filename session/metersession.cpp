#include "metersession.h"

#include "devicetypes.h"
#include "handoff.h"
#include "poller.h"
#include "readinglog.h"
#include "readingtable.h"
#include "replyassembler.h"

namespace km {

MeterSession::MeterSession(Handoff& handoff, Options options, QObject* parent)
    : QObject(parent), FHandoff(handoff), FSample(options.sample) {
    Q_ASSERT(FHandoff.onUiThread());
    setObjectName(QStringLiteral("meterSession"));
    FTable = new TReadingTable(this);
    FTable->setObjectName(QStringLiteral("cds1"));
    FReadingLog = std::make_unique<TReadingLog>(*FTable);
    // The transmit thread stays paused until a link opens.
    FCommandManager = std::make_unique<TCommandManager>(
        handoff, [this](const uint8_t* buff, int len) { SendFrame(buff, len); }, options.resendTimeout);
    FPoller = std::make_unique<TPoller>(*FCommandManager);
    FAssembler = std::make_unique<TReplyAssembler>(FPanel);
    FSilence.OnSilent = [this] { emit meterSilent(); };
    FSilence.OnAnswered = [this] { emit meterAnswered(); };
    FAssembler->OnAcknowledge = [this] {
        FSilence.Answer();
        FCommandManager->SetEvent();
    };
    FAssembler->OnReadingDecoded = [this] {
        FSilence.Answer();
        ++FFramesDecoded;
        emit panelChanged(); // the panel shows the reading before the row is added
        AppendReading();
    };
    FTimer = new QTimer(this);
    FTimer->setObjectName(QStringLiteral("timerInterval"));
    FTimer->setInterval(kDefaultIntervalMs);
    // A coarse timer may fire up to 5 % late each time, and the lateness adds up: a log
    // sampled every second would fall behind by minutes a day.
    FTimer->setTimerType(Qt::PreciseTimer);
    connect(FTimer, &QTimer::timeout, this, &MeterSession::Poll);
}

MeterSession::~MeterSession() {
    // Shutdown order: close the link while everything is alive (its closed handler runs),
    // unbind it, then end and join the transmit thread (a hand-off it waits in still runs).
    if (FLink) FLink->Close();
    Bind(nullptr);
    FTimer->stop();
    FAssembler.reset();
    FPoller.reset();
    FCommandManager.reset();
}

void MeterSession::Bind(IDeviceLink* link) {
    Q_ASSERT(FHandoff.onUiThread());
    if (FLink && FLink != link) {
        // A link that outlives this session must not call back into it.
        FLink->SetOnOpened({});
        FLink->SetOnClosed({});
        FLink->SetOnReadyRead({});
        FLink->SetOnRemoved({});
    }
    FLink = link;
    if (!FLink) return;
    FLink->SetOnOpened([this](QObject*) { LinkOpened(); });
    FLink->SetOnClosed([this](QObject*) { LinkClosed(); });
    FLink->SetOnReadyRead([this](const uint8_t* data, int32_t len) { ReceiveData(data, uint32_t(len)); });
    FLink->SetOnRemoved([this](const THIDDeviceInfo& dev) { emit removed(dev.DevicePath); });
}

bool MeterSession::Open() {
    Q_ASSERT(FHandoff.onUiThread());
    if (!FLink || !FLink->Open()) return false;
    (void)FLink->SetConfig(FLinkConfig.baud, FLinkConfig.readTimeoutMs, FLinkConfig.writeTimeoutMs);
    return true;
}

void MeterSession::Close() {
    Q_ASSERT(FHandoff.onUiThread());
    if (FLink) FLink->Close(); // the closed handler does the rest
}

bool MeterSession::Connected() const {
    return FLink && FLink->Actived();
}

void MeterSession::LinkOpened() {
    FAssembler->Clear(); // a frame cut off by the last disconnection must not glue onto this link's replies
    FSilence.Start();
    if (FSample) FTimer->start();
    FCommandManager->Start();
    emit connected();
}

void MeterSession::LinkClosed() {
    FCommandManager->Stop();
    FTimer->stop();
    FPanel.SetUSB(false);
    emit closed();
    emit panelChanged();
}

void MeterSession::Poll() {
    Q_ASSERT(FHandoff.onUiThread());
    FSilence.PollSent();
    FPoller->Tick();
}

void MeterSession::KeyClick(int tag) {
    FPoller->KeyClick(tag);
}

void MeterSession::SetInterval(int ms) {
    FTimer->setInterval(ms);
}

void MeterSession::ReceiveData(const uint8_t* data, uint32_t length) {
    Q_ASSERT(FHandoff.onUiThread());
    FAssembler->CP21101_ReceiveData(data, length);
    emit panelChanged();
}

void MeterSession::SendFrame(const uint8_t* buff, int len) {
    // A failed write is ignored: the transmit loop writes the frame again by its own rule.
    if (FLink) (void)FLink->Write(buff, len);
}

bool MeterSession::AppendReading() {
    Q_ASSERT(FHandoff.onUiThread());
    struct Appending {
        bool& flag;
        explicit Appending(bool& f) : flag(f) { flag = true; }
        ~Appending() { flag = false; }
    };
    bool stored = false;
    {
        const Appending appending(FAppending);
        stored =
            FReadingLog->AppendReading(FPanel.MainDisp, FPanel.SubDisp, FPanel.Ohm, FPanel.UnitA, FRepeat);
    }
    if (stored) emit readingLogged(FTable->recordCount() - 1);
    return stored;
}

} // namespace km
