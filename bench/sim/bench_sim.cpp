// SPDX-License-Identifier: GPL-3.0-or-later
// Poll round trips through each emulated bridge's library layer (wire time included),
// and the CPU an open, idle device costs. Prints figures; no pass/fail.

#include "ch9329api.h"
#include "cp2110api.h"
#include "simbackend.h"
#include "simulation.h"
#include "virtualuart.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the whole process in seconds, all threads together, so the simulated bridges'
// threads are counted along with the calls made from main.
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Takes the figures by value so it can sort its own copy: the median is the element at size/2 (of
// 50 polls, index 25) and the maximum is the last.
void report(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size());
    std::printf("%-8s polls %zu  round trip ms: mean %.2f  median %.2f  max %.2f\n", name, ms.size(), mean,
                ms[ms.size() / 2], ms.back());
}

const auto kPoll = km::sim::VirtualMeter::commandFrame(0x31, 0);
// Length of a full reply: a poll is timed only when exactly this many bytes come back.
constexpr size_t kReply = 30;

// One HidUart_Read waits for the whole 30-byte reply or the 500 ms read timeout. Polls with a
// short reply are left out, and a device that does not open gives an empty list.
std::vector<double> pollCP2110(int polls) {
    std::vector<double> ms;
    HID_UART_DEVICE dev = nullptr;
    if (HidUart_Open(&dev, 0, 0x10C4, 0xEA80) != HID_UART_SUCCESS) return ms;
    HidUart_SetUartConfig(dev, 19200, HID_UART_EIGHT_DATA_BITS, HID_UART_NO_PARITY, HID_UART_SHORT_STOP_BIT,
                          HID_UART_NO_FLOW_CONTROL);
    HidUart_SetTimeouts(dev, 500, 100);
    for (int i = 0; i < polls; ++i) {
        const auto t0 = Clock::now();
        uint32_t n = 0;
        HidUart_Write(dev, kPoll.data(), 7, &n);
        uint8_t buf[64];
        HidUart_Read(dev, buf, kReply, &n);
        if (n == kReply) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    HidUart_Close(dev);
    return ms;
}

// CH9329ReadData hands over what has arrived so far, so the reply is gathered over several reads.
// A failed or empty read ends the gathering, and that poll is not counted.
std::vector<double> pollCH9329(const QString& path, int polls) {
    std::vector<double> ms;
    const int h = CH9329OpenDevicePath(path.toLocal8Bit().constData());
    if (h < 0) return ms;
    CH9329SetTimeOut(500, 100);
    for (int i = 0; i < polls; ++i) {
        const auto t0 = Clock::now();
        CH9329WriteData(h, kPoll.data(), 7, nullptr);
        size_t got = 0;
        while (got < kReply) {
            uint8_t buf[64];
            uint32_t n = 0;
            if (!CH9329ReadData(h, buf, &n, nullptr) || n == 0) break;
            got += n;
        }
        if (got == kReply) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    CH9329CloseDevice(h);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // At least one poll per bridge, 50 when no argument is given.
    const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    km::hid::SimulatedBackend backend;
    // The backend is set before the Simulation is built and cleared only after the Simulation is
    // destroyed at the closing brace.
    km::hid::setBackend(&backend);
    {
        km::sim::Simulation sim(backend);
        sim.plug(QStringLiteral("cp2110,ch9329"));
        for (size_t i = 0; i < sim.count(); ++i)
            sim.meter(i).setDrift(2e-4);

        // Wire time is the byte time at 19200 baud times 37 bytes (7 out, 30 back), taken in
        // microseconds and divided into milliseconds.
        const double wire = double(std::chrono::duration_cast<std::chrono::microseconds>(
                                       km::sim::VirtualUart::byteTime(19200) * (7 + kReply))
                                       .count()) /
                            1000.0;
        std::printf("wire time of a poll and its reply at 19200 baud: %.2f ms\n", wire);
        report("CP2110", pollCP2110(polls));
        report("CH9329", pollCH9329(sim.path(1), polls));

        // An open device with a read pending and nothing to read: CPU per second.
        const int h = CH9329OpenDevicePath(sim.path(1).toLocal8Bit().constData());
        // A 100 ms read timeout makes the 2 s loop about 20 reads that find nothing. The CPU share
        // is then CPU seconds over 2 wall seconds, e.g. 0.010 s gives 0.50 %.
        CH9329SetTimeOut(100, 100);
        const double c0 = cpuSeconds();
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::seconds(2)) {
            uint8_t buf[64];
            uint32_t n = 0;
            CH9329ReadData(h, buf, &n, nullptr);
        }
        const double cpu = cpuSeconds() - c0;
        std::printf("idle open device (2 s of reads timing out at 100 ms): CPU %.3f s (%.2f %%)\n", cpu,
                    cpu / 2.0 * 100.0);
        CH9329CloseDevice(h);
    }
    km::hid::setBackend(nullptr);
    return 0;
}
