// SPDX-License-Identifier: GPL-3.0-or-later
// Report lengths computed from report descriptors, Windows style (ID byte counted).
#include "hidseam.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace {

using Bytes = std::vector<uint8_t>;

// Small builder so the table reads like a descriptor.
struct Desc {
    Bytes b;
    Desc& item(uint8_t prefix, std::initializer_list<uint8_t> data = {}) {
        b.push_back(prefix);
        b.insert(b.end(), data.begin(), data.end());
        return *this;
    }
    Desc& usagePage(uint16_t p) { return item(0x06, {uint8_t(p), uint8_t(p >> 8)}); }
    Desc& usage(uint8_t u) { return item(0x09, {u}); }
    Desc& collection() { return item(0xA1, {0x01}); }
    Desc& end() { return item(0xC0); }
    Desc& size(uint8_t s) { return item(0x75, {s}); }
    Desc& count(uint8_t c) { return item(0x95, {c}); }
    Desc& count16(uint16_t c) { return item(0x96, {uint8_t(c), uint8_t(c >> 8)}); }
    Desc& id(uint8_t i) { return item(0x85, {i}); }
    Desc& input() { return item(0x81, {0x02}); }
    Desc& output() { return item(0x91, {0x02}); }
    Desc& feature() { return item(0xB1, {0x02}); }
    Desc& push() { return item(0xA4); }
    Desc& pop() { return item(0xB4); }
};

// CP2110-like: numbered; data reports 1..63 in and out with ID bytes of data each;
// configuration features up to 63 bytes of payload.
Bytes cp2110Like() {
    Desc d;
    d.usagePage(0xFF00).usage(0x01).collection().size(8);
    for (uint8_t n = 1; n <= 63; ++n)
        d.id(n).count(n).usage(0x01).input().usage(0x01).output();
    const std::pair<uint8_t, uint8_t> features[] = {{0x41, 1}, {0x42, 6}, {0x43, 1},
                                                    {0x46, 2}, {0x50, 8}, {0x60, 63}};
    for (auto [fid, len] : features)
        d.id(fid).count(len).usage(0x01).feature();
    d.end();
    return d.b;
}

// CH9329-like: unnumbered 64-byte input, output and feature reports.
Bytes ch9329Like() {
    Desc d;
    d.usagePage(0xFFA0).usage(0x01).collection().size(8).count(64);
    d.usage(0x01).input().usage(0x02).output().usage(0x03).feature().end();
    return d.b;
}

struct Case {
    const char* name;
    Bytes descriptor;
    int feature, input, output;
};

std::vector<Case> cases() {
    std::vector<Case> v;
    v.push_back({"cp2110-like", cp2110Like(), 64, 64, 64});
    v.push_back({"ch9329-like", ch9329Like(), 65, 65, 65});
    v.push_back({"empty", {}, 0, 0, 0});
    v.push_back({"no feature", Desc().size(8).count(4).input().b, 0, 5, 0});
    // Bits of one report add up across main items and round up to bytes.
    v.push_back(
        {"bit packing", Desc().size(3).count(1).feature().size(5).feature().size(1).feature().b, 3, 0, 0});
    // Push keeps size/count/id; what is changed after it is undone by pop.
    v.push_back({"push/pop", Desc().size(8).count(4).id(1).push().id(2).count(10).feature().pop().feature().b,
                 11, 0, 0});
    v.push_back({"pop without push ignored", Desc().pop().size(8).count(2).feature().b, 3, 0, 0});
    // A long item carries nothing we count and is skipped whole (its data looks like items).
    v.push_back({"long item", Desc().size(8).item(0xFE, {0x03, 0x10, 0x95, 0x40, 0xB1}).count(7).feature().b,
                 8, 0, 0});
    // Four-byte data (size code 3).
    v.push_back({"4-byte count", Desc().size(8).item(0x97, {0x20, 0x00, 0x00, 0x00}).feature().b, 33, 0, 0});
    v.push_back({"16-bit count", Desc().size(8).count16(300).output().b, 0, 0, 301});
    // Largest report wins, per ID.
    v.push_back({"largest id",
                 Desc().size(8).id(1).count(4).feature().id(2).count(9).feature().id(1).count(6).feature().b,
                 11, 0, 0});
    // Truncated in the middle of an item's data: counts what was complete.
    v.push_back({"truncated", Bytes{0x75, 0x08, 0x95, 0x02, 0xB1, 0x02, 0x95}, 3, 0, 0});
    v.push_back({"truncated long item", Bytes{0x75, 0x08, 0x95, 0x02, 0xB1, 0x02, 0xFE, 0x40}, 3, 0, 0});
    v.push_back({"lone long prefix", Bytes{0xFE}, 0, 0, 0});
    return v;
}

TEST(ReportDescriptor, LengthsFromTable) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(km::hid::featureReportByteLength(c.descriptor), c.feature);
        EXPECT_EQ(km::hid::inputReportByteLength(c.descriptor), c.input);
        EXPECT_EQ(km::hid::outputReportByteLength(c.descriptor), c.output);
    }
}

TEST(ReportDescriptor, HostileInputStaysBounded) {
    // Deep pushes, huge counts and every prefix byte: no crash, no overflow, a sane figure.
    Bytes d;
    for (int i = 0; i < 10000; ++i)
        d.push_back(0xA4);
    d.insert(d.end(), {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xB1, 0x02, 0xB1, 0x02});
    for (int i = 0; i < 256; ++i)
        d.push_back(uint8_t(i));
    const int n = km::hid::featureReportByteLength(d);
    EXPECT_GT(n, 0);
    for (size_t cut = 0; cut < 64; ++cut) {
        Bytes part(d.end() - std::ptrdiff_t(cut), d.end());
        (void)km::hid::featureReportByteLength(part);
        (void)km::hid::inputReportByteLength(part);
    }
}

} // namespace
