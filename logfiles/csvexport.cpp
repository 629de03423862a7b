// SPDX-License-Identifier: GPL-3.0-or-later
#include "csvexport.h"

#include "cp1252.h"
#include "decimalscan.h"
#include "logio.h"
#include "readingtable.h"
#include "readingvalue.h"
#include "safefile.h"

#include <QTimeZone>

#include <charconv>
#include <cstring>

namespace km {

namespace {

const QByteArray kBom("\xEF\xBB\xBF");

QString formatOhms(double v) {
    // Shortest text that reads back as the same double, independent of locale.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return {};
    return QString::fromLatin1(buf, end - buf);
}

} // namespace

QStringList csvHeader() {
    return {QStringLiteral("NO"),       QStringLiteral("Time"),     QStringLiteral("MainValue"),
            QStringLiteral("MainUnit"), QStringLiteral("SubValue"), QStringLiteral("ValueOhm")};
}

QString csvField(QStringView text) {
    bool quote = !text.isEmpty() && (text.front().isSpace() || text.back().isSpace());
    for (QChar c : text) {
        if (c == u',' || c == u'"' || c == u'\r' || c == u'\n') {
            quote = true;
            break;
        }
    }
    if (!quote) return text.toString();
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (QChar c : text) {
        if (c == u'"') out += u'"';
        out += c;
    }
    out += u'"';
    return out;
}

QString isoTimestamp(QStringView stored, const QDate& dateForTimeOnly) {
    if (const auto when = readingTime(stored, dateForTimeOnly)) return when->toString(u"yyyy-MM-ddTHH:mm:ss");
    return stored.toString();
}

QByteArray csvLine(const CsvRow& row, const CsvOptions& options) {
    const auto ohms = ohmsOf(row.mainValue, row.mainUnit);
    const QString line =
        csvField(row.no) + u',' + csvField(isoTimestamp(row.time, options.dateForTimeOnly)) + u',' +
        csvField(row.mainValue) + u',' + csvField(row.mainUnit) + u',' + csvField(row.subValue) + u',' +
        (ohms ? formatOhms(*ohms) : QString()) + (options.verdict ? u',' + row.verdict : QString()) +
        (options.device.isEmpty() ? QString() : u',' + csvField(options.device)) + QStringLiteral("\r\n");
    return line.toUtf8();
}

QString csvRecordText(const QStringList& fields) {
    QString line;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i) line += u',';
        line += csvField(fields[i]);
    }
    return line;
}

QByteArray csvRecord(const QStringList& fields) {
    return csvRecordText(fields).toUtf8() + "\r\n";
}

QByteArray csvHeaderLine(const CsvOptions& options) {
    QStringList fields = csvHeader();
    if (options.verdict) fields << QStringLiteral("Verdict");
    if (!options.device.isEmpty()) fields << QStringLiteral("Device");
    return csvRecord(fields);
}

CsvRow csvRowFromModel(const QAbstractItemModel& model, int row) {
    auto cell = [&](int col) { return model.data(model.index(row, col)).toString(); };
    CsvRow r{cell(0), cell(1), cell(2), cell(3), cell(4), {}};
    if (const auto* table = dynamic_cast<const TReadingTable*>(&model))
        r.verdict = QString::fromLatin1(verdictLabel(table->verdict(row)));
    return r;
}

namespace {

// Writes the CSV of a reading table straight from its stored bytes, a block at a time: the
// same text the general path makes from the model's strings, without making them.
class TableCsvWriter {
public:
    TableCsvWriter(const TReadingTable& t, const CsvOptions& options) : m_t(t), m_options(options) {
        for (int b = 0; b < 256; ++b) {
            const char16_t u = cp1252::toUnicode(static_cast<unsigned char>(b));
            Utf8& e = m_utf8[b];
            if (u < 0x80) {
                e.bytes[0] = char(u);
                e.size = 1;
            } else if (u < 0x800) {
                e.bytes[0] = char(0xC0 | (u >> 6));
                e.bytes[1] = char(0x80 | (u & 0x3F));
                e.size = 2;
            } else {
                e.bytes[0] = char(0xE0 | (u >> 12));
                e.bytes[1] = char(0x80 | ((u >> 6) & 0x3F));
                e.bytes[2] = char(0x80 | (u & 0x3F));
                e.size = 3;
            }
        }
        if (!options.device.isEmpty()) m_device = ',' + csvField(options.device).toUtf8();
        m_verdict = options.verdict;
        m_zone = QTimeZone::systemTimeZone();
        m_zoneShifts = m_zone.hasTransitions();
        if (options.dateForTimeOnly.isValid()) {
            m_timeOnlyDate = options.dateForTimeOnly.toString(u"yyyy-MM-dd").toLatin1() + 'T';
            m_timeOnlyPlain = plainDay(options.dateForTimeOnly);
        }
    }

    // The longest line a row can make: five fields of at most 20 characters, each doubled
    // by quoting and three bytes in UTF-8, the value in ohms, the device.
    qsizetype maxLine() const { return 5 * (2 + 20 * 2 * 3 + 1) + 32 + 5 + m_device.size() + 2; }

    // Appends row's line at out, returning the end.
    char* line(char* out, qsizetype row) {
        if (const auto n = m_t.number(row)) out = std::to_chars(out, out + 12, *n).ptr;
        *out++ = ',';
        const auto [time, main, unit, sub] = m_t.rowTexts(row);
        out = timeField(out, time);
        *out++ = ',';
        out = field(out, main);
        *out++ = ',';
        out = field(out, unit);
        *out++ = ',';
        out = field(out, sub);
        *out++ = ',';
        out = ohmsText(out, main, unit);
        if (m_verdict) {
            *out++ = ',';
            for (const char* v = verdictLabel(m_t.verdict(row)); *v; ++v)
                *out++ = *v;
        }
        if (!m_device.isEmpty()) {
            std::memcpy(out, m_device.constData(), std::size_t(m_device.size()));
            out += m_device.size();
        }
        *out++ = '\r';
        *out++ = '\n';
        return out;
    }

private:
    struct Utf8 {
        char bytes[3];
        std::uint8_t size;
    };

    static bool blank(unsigned char b) { return b == ' ' || (b >= 9 && b <= 13) || b == 0xA0; }

    // csvField of the text, in UTF-8.
    char* field(char* out, QByteArrayView v) {
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        const qsizetype n = v.size();
        if (n == 0) return out;
        // The common case: ASCII that needs no quotes goes as it is.
        bool plain = !blank(p[0]) && !blank(p[n - 1]);
        for (qsizetype i = 0; i < n && plain; ++i)
            plain = p[i] < 0x80 && p[i] != ',' && p[i] != '"' && p[i] != '\r' && p[i] != '\n';
        if (plain) {
            copySmall(out, v.data(), std::size_t(n));
            return out + n;
        }
        bool quote = blank(p[0]) || blank(p[n - 1]);
        for (qsizetype i = 0; i < n && !quote; ++i)
            quote = p[i] == ',' || p[i] == '"' || p[i] == '\r' || p[i] == '\n';
        if (quote) *out++ = '"';
        for (qsizetype i = 0; i < n; ++i) {
            if (quote && p[i] == '"') *out++ = '"';
            const Utf8& e = m_utf8[p[i]];
            out[0] = e.bytes[0];
            out[1] = e.bytes[1];
            out[2] = e.bytes[2];
            out += e.size;
        }
        if (quote) *out++ = '"';
        return out;
    }

    // The value in ohms as std::to_chars writes it (shortest form, fixed or scientific, fixed
    // on a tie), or nothing. A display's decimal of up to 15 digits is the shortest form of the
    // double nearest to it (a double tells 15-digit decimals apart), so its digits are written
    // as they stand; anything longer goes through the double.
    static char* ohmsText(char* out, QByteArrayView mainText, QByteArrayView unitText) {
        const char* b = mainText.data();
        const char* e = b + mainText.size();
        while (b < e && blank(static_cast<unsigned char>(*b)))
            ++b;
        while (e > b && blank(static_cast<unsigned char>(e[-1])))
            --e;
        const auto power = unitExponentOfBytes(unitText);
        if (!power) return out;
        DecimalDigits scanned;
        if (!scanDecimal(b, e, &scanned)) return out; // not a number: no value
        if (scanned.count > int(sizeof scanned.digits)) return fallback(out, mainText, unitText);
        int n = scanned.count;
        int q = scanned.scale + *power;                 // value = digits * 10^q
        while (n > 0 && scanned.digits[n - 1] == '0') { // trailing zeros move into the exponent
            --n;
            ++q;
        }
        if (n > 15) return fallback(out, mainText, unitText);
        if (char* end = shortestText(out, scanned.negative, scanned.digits, n, q)) return end;
        return fallback(out, mainText, unitText);
    }

    // value = d * 10^q, d of n digits, as std::to_chars writes it; nullptr for a whole number past
    // 2^53, written with all the digits of its double instead.
    static char* shortestText(char* out, bool negative, const char* d, int n, int q) {
        if (negative) *out++ = '-';
        if (n == 0) {
            *out++ = '0';
            return out;
        }
        // Its scientific exponent is n - 1 + q.
        const int sci = n - 1 + q;
        const int sciDigits = std::abs(sci) >= 100 ? 3 : 2;
        const int sciLength = n + (n > 1 ? 1 : 0) + 2 + sciDigits;
        const int fixedLength = q >= 0 ? n + q : (n + q > 0 ? n + 1 : 2 - q);
        if (fixedLength <= sciLength) {
            if (q > 0 && n + q > 15) return nullptr;
            if (q >= 0) {
                std::memcpy(out, d, std::size_t(n));
                std::memset(out + n, '0', std::size_t(q));
                return out + n + q;
            }
            if (n + q > 0) {
                std::memcpy(out, d, std::size_t(n + q));
                out[n + q] = '.';
                std::memcpy(out + n + q + 1, d + n + q, std::size_t(-q));
                return out + n + 1;
            }
            *out++ = '0';
            *out++ = '.';
            std::memset(out, '0', std::size_t(-q - n));
            out += -q - n;
            std::memcpy(out, d, std::size_t(n));
            return out + n;
        }
        *out++ = d[0];
        if (n > 1) {
            *out++ = '.';
            std::memcpy(out, d + 1, std::size_t(n - 1));
            out += n - 1;
        }
        *out++ = 'e';
        *out++ = sci < 0 ? '-' : '+';
        const int a = std::abs(sci);
        if (a >= 100) *out++ = char('0' + a / 100);
        *out++ = char('0' + a / 10 % 10);
        *out++ = char('0' + a % 10);
        return out;
    }

    static char* fallback(char* out, QByteArrayView mainText, QByteArrayView unitText) {
        if (const auto ohms = ohmsOfBytes(mainText, unitText)) out = std::to_chars(out, out + 32, *ohms).ptr;
        return out;
    }

    static bool digits(const char* p, int n) {
        for (int i = 0; i < n; ++i)
            if (p[i] < '0' || p[i] > '9') return false;
        return true;
    }
    static int number(const char* p, int n) {
        int v = 0;
        for (int i = 0; i < n; ++i)
            v = v * 10 + (p[i] - '0');
        return v;
    }
    static bool separator(char c) { return c < '0' || c > '9'; }

    // Whether a local time on day can be written without asking the time zone: no change of
    // offset within a day of it (a time in a gap is moved, as the general path moves it).
    bool plainDay(const QDate& day) const {
        if (!m_zoneShifts) return true;
        const QDateTime from = day.addDays(-1).startOfDay(QTimeZone::utc());
        const QTimeZone::OffsetData next = m_zone.nextTransition(from);
        return !next.atUtc.isValid() || next.atUtc > from.addDays(3);
    }

    // The date part of a stored "yyyy-mm-dd": whether it is a date written as it stands. Rows
    // of a log share a few dates, so the last one's answer is kept.
    bool plainDate(const char* b) {
        if (std::memcmp(b, m_lastDate, 10) == 0) return m_lastDatePlain;
        std::memcpy(m_lastDate, b, 10);
        m_lastDatePlain = false;
        if (digits(b, 4) && b[4] == '-' && digits(b + 5, 2) && b[7] == '-' && digits(b + 8, 2)) {
            const QDate day(number(b, 4), number(b + 5, 2), number(b + 8, 2));
            m_lastDatePlain = day.isValid() && plainDay(day);
        }
        return m_lastDatePlain;
    }

    static bool clockOk(const char* c) {
        // QTime::isValid's own bounds.
        return digits(c, 2) && separator(c[2]) && digits(c + 3, 2) && c[5] == c[2] && digits(c + 6, 2) &&
               number(c, 2) < 24 && number(c + 3, 2) < 60 && number(c + 6, 2) < 60;
    }

    // isoTimestamp of the stored time, as a field.
    char* timeField(char* out, QByteArrayView stored) {
        const char* b = stored.data();
        const char* e = b + stored.size();
        while (b < e && blank(static_cast<unsigned char>(*b)))
            ++b;
        while (e > b && blank(static_cast<unsigned char>(e[-1])))
            --e;
        const qsizetype n = e - b;
        if (n == 19 && (b[10] == ' ' || b[10] == 'T') && clockOk(b + 11)) {
            if (plainDate(b)) {
                std::memcpy(out, b, 10);
                out[10] = 'T';
                return clockText(out + 11, b + 11);
            }
            return general(out, stored);
        }
        if (n == 8 && m_options.dateForTimeOnly.isValid() && clockOk(b)) {
            if (m_timeOnlyPlain) {
                std::memcpy(out, m_timeOnlyDate.constData(), std::size_t(m_timeOnlyDate.size()));
                return clockText(out + m_timeOnlyDate.size(), b);
            }
            return general(out, stored);
        }
        return field(out, stored);
    }

    // What isoTimestamp makes of it, for the few times the zone must be asked about.
    char* general(char* out, QByteArrayView stored) const {
        const QByteArray iso =
            csvField(isoTimestamp(cp1252::decode(stored), m_options.dateForTimeOnly)).toUtf8();
        std::memcpy(out, iso.constData(), std::size_t(iso.size()));
        return out + iso.size();
    }

    static char* clockText(char* out, const char* clock) {
        std::memcpy(out, clock, 2);
        out[2] = ':';
        std::memcpy(out + 3, clock + 3, 2);
        out[5] = ':';
        std::memcpy(out + 6, clock + 6, 2);
        return out + 8;
    }

    const TReadingTable& m_t;
    const CsvOptions& m_options;
    Utf8 m_utf8[256];
    QByteArray m_device;
    bool m_verdict = false;
    QTimeZone m_zone;
    bool m_zoneShifts = false;
    char m_lastDate[10] = {};
    bool m_lastDatePlain = false;
    QByteArray m_timeOnlyDate; // the date given for bare times, as written, with its 'T'
    bool m_timeOnlyPlain = false;
};

} // namespace

bool exportCsv(const QAbstractItemModel& model, const QString& path, const CsvOptions& options,
               QString* error, const FileProgress& progress) {
    if (const auto* table = dynamic_cast<const TReadingTable*>(&model))
        return exportTableCsv(*table, path, options, error, progress);
    SafeFile file(path);
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        file.cancel();
        return false;
    };
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());

    QByteArray chunk;
    if (options.byteOrderMark) chunk += kBom;
    chunk += csvHeaderLine(options);
    const int rows = model.rowCount();
    for (int r = 0; r < rows; ++r) {
        chunk += csvLine(csvRowFromModel(model, r), options);
        if (chunk.size() >= 64 * 1024) {
            if (file.write(chunk) != chunk.size()) return fail(file.errorString());
            chunk.clear();
            if (progress) progress(r + 1, rows);
        }
    }
    if (!chunk.isEmpty() && file.write(chunk) != chunk.size()) return fail(file.errorString());
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    if (progress) progress(rows, rows);
    return true;
}

bool exportTableCsv(const TReadingTable& table, const QString& path, const CsvOptions& given, QString* error,
                    const FileProgress& progress) {
    CsvOptions options = given;
    options.verdict = options.verdict || table.limits().isSet();
    SafeFile file(path);
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        file.cancel();
        return false;
    };
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    TableCsvWriter writer(table, options);
    constexpr qsizetype kBlock = 1 << 20;
    QByteArray block(kBlock + writer.maxLine() + 16, Qt::Uninitialized);
    char* const start = block.data();
    char* out = start;
    if (options.byteOrderMark) {
        std::memcpy(out, kBom.constData(), std::size_t(kBom.size()));
        out += kBom.size();
    }
    const QByteArray header = csvHeaderLine(options);
    std::memcpy(out, header.constData(), std::size_t(header.size()));
    out += header.size();
    const int rows = table.rowCount();
    for (int r = 0; r < rows; ++r) {
        out = writer.line(out, r);
        if (out - start >= kBlock) {
            if (file.write(start, out - start) != out - start) return fail(file.errorString());
            out = start;
        }
        if (progress && (r + 1) % 4096 == 0) progress(r + 1, rows);
    }
    if (out > start && file.write(start, out - start) != out - start) return fail(file.errorString());
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    if (progress) progress(rows, rows);
    return true;
}

} // namespace km
