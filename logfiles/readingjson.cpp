// SPDX-License-Identifier: GPL-3.0-or-later
#include "readingjson.h"

#include "readingvalue.h"

#include <charconv>
#include <cmath>

namespace km {

// Both segments lit and neither lit both give None, so only exactly one lit segment makes a
// verdict.
Verdict verdictOf(bool pass, bool fail) {
    if (pass == fail) return Verdict::None;
    return pass ? Verdict::Pass : Verdict::Fail;
}

// The offset is split from its absolute value so a negative one keeps positive digits: -12600 s
// gives 210 minutes, written "-03:30"; an offset of 0 gets "+00:00", not "Z".
QString isoTimeWithOffset(const QDateTime& when) {
    // Written by hand: Qt writes "Z" for UTC and nothing for some local times.
    const int offset = when.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return when.toString(u"yyyy-MM-ddTHH:mm:ss.zzz") + (offset < 0 ? u'-' : u'+') +
           QString::number(minutes / 60).rightJustified(2, u'0') + u':' +
           QString::number(minutes % 60).rightJustified(2, u'0');
}

// Escapes the UTF-8 bytes one at a time; bytes of 0x80 and up pass through unchanged, so
// characters beyond ASCII stay as raw UTF-8. The reserve covers the text plus its two quotes.
QByteArray jsonString(QStringView text) {
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

namespace {

// JSON has no NaN or infinity, so those, and any to_chars failure, become null. to_chars writes
// the shortest text that reads back as the same double.
QByteArray jsonNumber(double v) {
    if (!std::isfinite(v)) return QByteArrayLiteral("null");
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return QByteArrayLiteral("null");
    return QByteArray(buf, end - buf);
}

// Returns the quoted literal ready to append; None and any value outside the enum give "none".
const char* verdictText(Verdict v) {
    switch (v) {
    case Verdict::Pass:
        return "\"PASS\"";
    case Verdict::Fail:
        return "\"FAIL\"";
    case Verdict::None:
        break;
    }
    return "\"none\"";
}

} // namespace

// "value" is a number only when ohmsOf finds one for main and unit, else null.
QByteArray readingJson(const JsonReading& r) {
    const auto ohms = ohmsOf(r.main, r.unit);
    QByteArray out;
    out.reserve(160);
    out += "{\"device\":" + jsonString(r.device);
    out += ",\"serial\":" + jsonString(r.serial);
    out += ",\"time\":" + jsonString(isoTimeWithOffset(r.time));
    out += ",\"main\":" + jsonString(r.main);
    out += ",\"sub\":" + jsonString(r.sub);
    out += ",\"value\":" + (ohms ? jsonNumber(*ohms) : QByteArrayLiteral("null"));
    out += ",\"unit\":" + jsonString(r.unit);
    out += ",\"verdict\":";
    out += verdictText(r.verdict);
    out += ",\"comparator\":";
    out += verdictText(r.comparator);
    out += '}';
    return out;
}

} // namespace km
