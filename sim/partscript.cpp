// SPDX-License-Identifier: GPL-3.0-or-later
#include "partscript.h"

#include "readinglimits.h"

#include <QFile>
#include <QRegularExpression>

#include <cmath>

namespace km::sim {

namespace {

// "100.2m", "1.5k", "2", "0.1 Ohm": a value as a limit is written, within the meter's ranges.
std::optional<double> valueOf(QStringView text) {
    const auto v = parseSiValue(text);
    // The meter's widest range ends at 20 kOhm.
    if (!v || *v < 0 || *v >= 20e3) return std::nullopt;
    return v;
}

} // namespace

std::optional<std::vector<ScriptedPart>> parsePartList(QStringView text, QString* why) {
    std::vector<ScriptedPart> parts;
    int lineNo = 0;
    for (QStringView line : text.split(u'\n')) {
        ++lineNo;
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) continue;
        ScriptedPart part;
        if (line.startsWith(u"unstable", Qt::CaseInsensitive)) {
            part.unstable = true;
            part.ohms = parts.empty() ? 0.1 : parts.back().ohms;
            QStringView rest = line.mid(8).trimmed();
            if (!rest.isEmpty()) {
                if (rest.endsWith(u's')) rest.chop(1);
                bool ok = false;
                part.unstableSeconds = rest.toDouble(&ok);
                if (!ok || !(part.unstableSeconds > 0) || part.unstableSeconds > 3600) {
                    if (why)
                        *why = QStringLiteral("line %1: \"unstable\" or \"unstable SECONDS\"").arg(lineNo);
                    return std::nullopt;
                }
            }
        } else if (const auto v = valueOf(line)) {
            part.ohms = *v;
        } else {
            if (why)
                *why =
                    QStringLiteral("line %1: a value below 20k (such as 100.2m) or \"unstable\", not \"%2\"")
                        .arg(lineNo)
                        .arg(line);
            return std::nullopt;
        }
        parts.push_back(part);
    }
    if (parts.empty()) {
        if (why) *why = QStringLiteral("no part listed");
        return std::nullopt;
    }
    return parts;
}

std::optional<std::vector<ScriptedPart>> randomParts(QStringView text, QString* why) {
    const QList<QStringView> fields = text.split(u',');
    std::optional<double> nominal;
    double spread = -1;
    qlonglong n = 0;
    bool ok = fields.size() == 3;
    if (ok) {
        nominal = valueOf(fields[0]);
        QStringView s = fields[1].trimmed();
        ok = s.endsWith(u'%');
        if (ok) spread = s.chopped(1).toDouble(&ok);
        bool nOk = false;
        n = fields[2].trimmed().toLongLong(&nOk);
        ok = ok && nOk && nominal && *nominal > 0 && spread >= 0 && spread < 100 && n >= 1 && n <= 1000000;
    }
    if (!ok) {
        if (why)
            *why = QStringLiteral("random:NOMINAL,SPREAD%,N (e.g. random:100m,1%,50), not \"%1\"").arg(text);
        return std::nullopt;
    }
    std::mt19937 rng(305);
    std::uniform_real_distribution<double> within(-spread / 100.0, spread / 100.0);
    std::vector<ScriptedPart> parts(static_cast<size_t>(n));
    for (ScriptedPart& p : parts)
        p.ohms = *nominal * (1.0 + within(rng));
    return parts;
}

std::optional<std::vector<ScriptedPart>> loadParts(const QString& value, QString* why) {
    if (value.startsWith(QLatin1String("random:"), Qt::CaseInsensitive))
        return randomParts(QStringView(value).mid(7), why);
    QFile file(value);
    if (value.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        if (why) *why = QStringLiteral("cannot read the parts file \"%1\"").arg(value);
        return std::nullopt;
    }
    // A parts list is short; a huge file is a mistake.
    const QByteArray bytes = file.read(16 << 20);
    QString lineWhy;
    auto parts = parsePartList(QString::fromUtf8(bytes), &lineWhy);
    if (!parts && why) *why = QStringLiteral("%1: %2").arg(value, lineWhy);
    return parts;
}

QStringList splitBridgeText(const QString& text) {
    static const QRegularExpression randomParts(QStringLiteral("parts=random:"),
                                                QRegularExpression::CaseInsensitiveOption);
    QStringList entries;
    int glue = 0; // commas still belonging to "parts=random:"
    for (const QString& piece : text.split(u',')) {
        if (glue > 0) {
            entries.last() += u',' + piece;
            --glue;
        } else {
            entries << piece;
        }
        if (glue == 0 && randomParts.match(piece).hasMatch()) glue = 2;
    }
    return entries;
}

PartScript::PartScript(std::vector<ScriptedPart> parts, uint32_t seed)
    : m_parts(std::move(parts)), m_rng(seed) {}

void PartScript::begin(Phase phase, Clock::time_point now) {
    m_phase = phase;
    m_polls = 0;
    auto seconds = [this](double lo, double hi) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::uniform_real_distribution<double>(lo, hi)(m_rng)));
    };
    switch (phase) {
    case Phase::Lifted:
        m_until = now + seconds(0.3, 1.5);
        m_minPolls = 1;
        break;
    case Phase::Settling:
        m_settlePolls = 1 + int(m_rng() % 3);
        // Far outside any band: from 4..12 % above the value, a step down per reading.
        m_settleStep = std::uniform_real_distribution<double>(0.04, 0.12)(m_rng) / m_settlePolls;
        m_minPolls = m_settlePolls;
        m_until = now;
        ++m_presented;
        break;
    case Phase::Holding:
        if (m_parts[m_index].unstable) {
            m_until = now + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(m_parts[m_index].unstableSeconds));
            m_minPolls = 1;
        } else {
            m_until = now + seconds(0.6, 1.5);
            m_minPolls = 8;
        }
        break;
    case Phase::Done:
        break;
    }
}

PartScript::Shown PartScript::next(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    if (!m_started) {
        m_started = true;
        begin(m_parts.empty() ? Phase::Done : Phase::Lifted, now);
    }
    // Each phase lasts its time and at least its polls; this poll shows the phase it lands in.
    while (m_phase != Phase::Done && m_polls >= m_minPolls && now >= m_until) {
        switch (m_phase) {
        case Phase::Lifted:
            begin(m_index < m_parts.size() ? Phase::Settling : Phase::Done, now);
            break;
        case Phase::Settling:
            begin(Phase::Holding, now);
            break;
        case Phase::Holding:
            ++m_index;
            begin(Phase::Lifted, now);
            break;
        case Phase::Done:
            break;
        }
    }
    ++m_polls;
    Shown shown;
    if (m_phase == Phase::Lifted || m_phase == Phase::Done) return shown;
    const ScriptedPart& part = m_parts[m_index];
    shown.open = false;
    if (m_phase == Phase::Settling) {
        shown.ohms = part.ohms * (1.0 + m_settleStep * (m_settlePolls - m_polls + 1));
    } else if (part.unstable) {
        // Down and up by 3..8 % at every poll (down first, the settling readings being above):
        // never two readings alike.
        const double swing = std::uniform_real_distribution<double>(0.03, 0.08)(m_rng);
        shown.ohms = part.ohms * (1.0 + (m_polls % 2 ? -swing : swing));
    } else {
        shown.ohms = part.ohms;
        shown.noiseCounts = int(m_rng() % 3) - 1;
    }
    return shown;
}

size_t PartScript::presented() const {
    std::lock_guard lock(m_mutex);
    return m_presented;
}

} // namespace km::sim
