// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A device behind the simulated HID seam that keeps every report the host sends, in order,
// and can send input reports. Stand-alone it answers Get Feature itself (from a table, or
// with a short configuration report); in front of another device (a chip emulator) it
// passes every call on after recording it.

#include "simbackend.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace km::test {

class RecordingHid : public km::hid::VirtualDeviceHandler {
public:
    using Bytes = std::vector<uint8_t>;
    // "out": a written report; "get": Get Feature (its report ID); "set": Set Feature.
    using Entry = std::pair<std::string, Bytes>;

    // Get Feature gets the ID byte and 0x11 0x22, like a short configuration report.
    RecordingHid() = default;
    // Get Feature gets the table's report for the ID; unknown IDs fail.
    explicit RecordingHid(std::map<uint8_t, Bytes> answers) : m_answers(std::move(answers)), m_table(true) {}
    // Every call goes on to inner after the record.
    explicit RecordingHid(std::shared_ptr<km::hid::VirtualDeviceHandler> inner) : m_inner(std::move(inner)) {}

    void attach(km::hid::InputSink sink) override {
        {
            std::lock_guard lock(m_mutex);
            m_sink = sink;
        }
        if (m_inner) m_inner->attach(std::move(sink));
    }
    void detach() override {
        {
            std::lock_guard lock(m_mutex);
            m_sink = nullptr;
        }
        if (m_inner) m_inner->detach();
    }
    bool onWrite(const uint8_t* data, size_t len) override {
        {
            std::lock_guard lock(m_mutex);
            m_log.emplace_back("out", Bytes(data, data + len));
            if (++m_writes == m_failWrite) return false;
        }
        return m_inner ? m_inner->onWrite(data, len) : true;
    }
    int onGetFeature(uint8_t* buf, size_t len) override {
        record("get", buf, 1);
        if (m_inner) return m_inner->onGetFeature(buf, len);
        if (m_table) {
            auto it = m_answers.find(buf[0]);
            if (it == m_answers.end() || it->second.size() > len) return -1;
            std::copy(it->second.begin(), it->second.end(), buf);
            return int(it->second.size());
        }
        if (len < 3) return -1;
        buf[1] = 0x11;
        buf[2] = 0x22;
        return 3;
    }
    bool onSendFeature(const uint8_t* data, size_t len) override {
        record("set", data, len);
        return m_inner ? m_inner->onSendFeature(data, len) : true;
    }

    // An input report to the host, if it listens.
    void send(const Bytes& report) {
        km::hid::InputSink sink;
        {
            std::lock_guard lock(m_mutex);
            sink = m_sink;
        }
        if (sink) sink(report);
    }
    // An input report to the host, which must be listening.
    void inject(const Bytes& report) {
        km::hid::InputSink sink;
        {
            std::lock_guard lock(m_mutex);
            sink = m_sink;
        }
        ASSERT_TRUE(sink);
        sink(report);
    }
    // The n-th written report (counting from 1, or from the last clear) fails.
    void failWrite(int n) {
        std::lock_guard lock(m_mutex);
        m_failWrite = n;
    }

    std::vector<Entry> log() const {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    std::vector<Bytes> writes() const { return entries("out"); }
    std::vector<Bytes> features() const { return entries("set"); }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_log.clear();
        m_writes = 0;
    }

private:
    void record(const char* kind, const uint8_t* data, size_t len) {
        std::lock_guard lock(m_mutex);
        m_log.emplace_back(kind, Bytes(data, data + len));
    }
    std::vector<Bytes> entries(const char* kind) const {
        std::lock_guard lock(m_mutex);
        std::vector<Bytes> out;
        for (const Entry& e : m_log)
            if (e.first == kind) out.push_back(e.second);
        return out;
    }

    std::shared_ptr<km::hid::VirtualDeviceHandler> m_inner;
    std::map<uint8_t, Bytes> m_answers;
    bool m_table = false;
    mutable std::mutex m_mutex;
    km::hid::InputSink m_sink;
    std::vector<Entry> m_log;
    int m_writes = 0, m_failWrite = 0;
};

} // namespace km::test
