// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A fresh simulated backend with the simulation's bridges and meters on it, per test.

#include "handoff.h"
#include "simbackend.h"
#include "simulation.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace km::test {

class SimulatedBridgesTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_unique<km::hid::SimulatedBackend>();
        km::hid::setBackend(backend.get());
        sim = std::make_unique<km::sim::Simulation>(*backend);
    }
    void TearDown() override {
        sim.reset();
        km::hid::setBackend(nullptr);
        backend.reset();
    }

    km::Handoff handoff; // this thread serves the devices' read threads
    std::unique_ptr<km::hid::SimulatedBackend> backend;
    std::unique_ptr<km::sim::Simulation> sim;
};

} // namespace km::test
