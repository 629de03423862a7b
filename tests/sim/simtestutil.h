/*
 * Gives the sim tests two shared pieces. RecordingProxy wraps another VirtualDeviceHandler and
 * forwards every call to it. Along the way it records host writes and feature sends under one
 * mutex, keeps the current input sink so a test can inject reports, and can make one chosen write
 * fail. SimTest gives each test a new SimulatedBackend, installed as the global hid backend, with
 * a Simulation built on it. TearDown destroys the simulation first, then uninstalls the backend
 * before destroying it.
 */
#pragma once
// Shared pieces of the sim tests: a fresh simulated backend per test, and a proxy that
// records what the host sends to an emulated chip and can inject input reports.

#include "handoff.h"
#include "simbackend.h"
#include "simulation.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace kmsimtest {

class RecordingProxy : public km::hid::VirtualDeviceHandler {
public:
    explicit RecordingProxy(std::shared_ptr<km::hid::VirtualDeviceHandler> inner)
        : m_inner(std::move(inner)) {}

    // The sink is copied into m_sink under the lock and then moved on to the inner handler, so
    // both hold it until detach clears ours.
    void attach(km::hid::InputSink sink) override {
        {
            std::lock_guard lock(m_mutex);
            m_sink = sink;
        }
        m_inner->attach(std::move(sink));
    }
    void detach() override {
        {
            std::lock_guard lock(m_mutex);
            m_sink = nullptr;
        }
        m_inner->detach();
    }
    bool onWrite(const uint8_t* data, size_t len) override {
        {
            std::lock_guard lock(m_mutex);
            m_writes.emplace_back(data, data + len);
            // The write is recorded before the check, so failWrite(n) counts every host write,
            // failed ones included. The failing write stays in writes() but never reaches the
            // inner handler. m_failWrite of 0 never matches, since the count is at least 1 here.
            if (int(m_writes.size()) == m_failWrite) return false;
        }
        return m_inner->onWrite(data, len);
    }
    // Feature reads pass straight through and are not recorded.
    int onGetFeature(uint8_t* buf, size_t len) override { return m_inner->onGetFeature(buf, len); }
    bool onSendFeature(const uint8_t* data, size_t len) override {
        {
            std::lock_guard lock(m_mutex);
            m_features.emplace_back(data, data + len);
        }
        return m_inner->onSendFeature(data, len);
    }

    // Make the n-th host write (counting from 1) fail.
    void failWrite(int n) {
        std::lock_guard lock(m_mutex);
        m_failWrite = n;
    }
    void inject(const std::vector<uint8_t>& report) {
        km::hid::InputSink sink;
        {
            std::lock_guard lock(m_mutex);
            // The sink is copied out and called after the lock is released, so a sink that calls
            // back into the proxy does not block on the non-recursive m_mutex.
            sink = m_sink;
        }
        // Fails the calling test and returns without injecting when nothing is attached.
        ASSERT_TRUE(sink);
        sink(report);
    }
    // Returns a copy taken under the lock, so the caller can inspect it while the device thread
    // keeps writing.
    std::vector<std::vector<uint8_t>> writes() {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_writes.clear();
        m_features.clear();
    }
    std::vector<std::vector<uint8_t>> features() {
        std::lock_guard lock(m_mutex);
        return m_features;
    }

private:
    std::shared_ptr<km::hid::VirtualDeviceHandler> m_inner;
    std::mutex m_mutex;
    km::hid::InputSink m_sink;
    std::vector<std::vector<uint8_t>> m_writes;
    std::vector<std::vector<uint8_t>> m_features;
    int m_failWrite = 0;
};

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_unique<km::hid::SimulatedBackend>();
        km::hid::setBackend(backend.get());
        sim = std::make_unique<km::sim::Simulation>(*backend);
    }
    void TearDown() override {
        // The simulation goes first because it was built on the backend. The backend is then
        // uninstalled globally before it is destroyed, so no hid call reaches a freed backend.
        sim.reset();
        km::hid::setBackend(nullptr);
        backend.reset();
    }

    km::Handoff handoff; // this thread serves the devices' read threads
    std::unique_ptr<km::hid::SimulatedBackend> backend;
    std::unique_ptr<km::sim::Simulation> sim;
};

// Turns a braced byte list into a vector, for comparing against writes() and features().
inline std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) {
    return b;
}

} // namespace kmsimtest
