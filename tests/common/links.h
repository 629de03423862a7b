// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Device links for tests that stand where the device selector stands: one the test plays by
// hand, and a base for links that pass everything on to the real one and watch on the way.

#include "devicetypes.h"

#include <QByteArray>
#include <QObject>

#include <array>
#include <vector>

namespace km::test {

// A link whose every byte the test gives: nothing answers unless the test says so. It keeps
// what the program wrote and the line settings it asked for.
class HandLink : public QObject, public km::IDeviceLink {
    Q_OBJECT
public:
    bool Open() override;
    void Close() override;
    bool Write(const uint8_t* Data, int32_t Len) override;
    bool SetConfig(uint32_t Baudrate, uint32_t ReadTimeout, uint32_t WriteTimeout) override;
    bool Actived() const override { return active; }
    km::THIDDeviceInfo ActiveDevice() const override { return {}; }
    void SetOnOpened(km::TNotifyEvent e) override { opened = std::move(e); }
    void SetOnClosed(km::TNotifyEvent e) override { closed = std::move(e); }
    void SetOnReadyRead(km::TReadDataEvent e) override { readyRead = std::move(e); }
    void SetOnArrived(km::TDeviceInfoEvent) override {}
    void SetOnRemoved(km::TDeviceInfoEvent) override {}

    // The meter's bytes, written in hex (blanks allowed), through the read event.
    void answer(const QByteArray& hex);

    bool openable = true;
    bool writeResult = true;  // what Write reports
    bool configResult = true; // what SetConfig reports
    bool active = false;
    int opens = 0, closes = 0;
    std::vector<std::vector<uint8_t>> writes;
    std::array<uint32_t, 3> config{};
    km::TNotifyEvent opened, closed;
    km::TReadDataEvent readyRead;

signals:
    void written();
};

// Passes every call to the inner link; derived links watch what they need.
class ForwardingLink : public km::IDeviceLink {
public:
    explicit ForwardingLink(km::IDeviceLink& inner) : m_inner(inner) {}
    bool Open() override { return m_inner.Open(); }
    void Close() override { m_inner.Close(); }
    bool Write(const uint8_t* Data, int32_t Len) override { return m_inner.Write(Data, Len); }
    bool SetConfig(uint32_t b, uint32_t r, uint32_t w) override { return m_inner.SetConfig(b, r, w); }
    bool Actived() const override { return m_inner.Actived(); }
    km::THIDDeviceInfo ActiveDevice() const override { return m_inner.ActiveDevice(); }
    void SetOnOpened(km::TNotifyEvent e) override { m_inner.SetOnOpened(std::move(e)); }
    void SetOnClosed(km::TNotifyEvent e) override { m_inner.SetOnClosed(std::move(e)); }
    void SetOnReadyRead(km::TReadDataEvent e) override { m_inner.SetOnReadyRead(std::move(e)); }
    void SetOnArrived(km::TDeviceInfoEvent e) override { m_inner.SetOnArrived(std::move(e)); }
    void SetOnRemoved(km::TDeviceInfoEvent e) override { m_inner.SetOnRemoved(std::move(e)); }

protected:
    km::IDeviceLink& m_inner;
};

// Passes everything on and keeps the frames written, in order.
class RecordingLink : public ForwardingLink {
public:
    using ForwardingLink::ForwardingLink;
    bool Write(const uint8_t* Data, int32_t Len) override {
        writes.emplace_back(Data, Data + Len);
        return ForwardingLink::Write(Data, Len);
    }

    std::vector<std::vector<uint8_t>> writes;
};

} // namespace km::test
