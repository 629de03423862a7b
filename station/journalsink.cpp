// SPDX-License-Identifier: GPL-3.0-or-later
#include "journalsink.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

namespace km {

bool CheckOutputPattern(const QString& pattern, bool severalMeters, QString* why) {
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z_]*)\\}"));
    bool perMeter = false;
    for (auto it = placeholder.globalMatch(pattern); it.hasNext();) {
        const QString name = it.next().captured(1);
        if (name != QLatin1String("serial") && name != QLatin1String("device")) {
            *why = QStringLiteral("{%1} is not a name part; {serial} and {device} are").arg(name);
            return false;
        }
        perMeter = true;
    }
    if (severalMeters && !perMeter) {
        *why = QStringLiteral("several meters need {serial} or {device} in the name, one file each");
        return false;
    }
    return true;
}

QString ExpandOutputPattern(const QString& pattern, const QString& devicePath, const QString& serial) {
    auto safe = [](const QString& text) {
        QString out;
        for (QChar c : text) {
            const bool plain =
                c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'-' || c == u'_' || c == u'.');
            out += plain ? c : QChar(u'_');
        }
        if (out.isEmpty() || out.startsWith(u'.')) out.prepend(u'_');
        return out;
    };
    const QString device = safe(devicePath.section(u'/', -1));
    QString out = pattern;
    out.replace(QLatin1String("{device}"), device);
    out.replace(QLatin1String("{serial}"), serial.isEmpty() ? device : safe(serial));
    return out;
}

int JournalSink::prepare(Station& station, QString* why) {
    QHash<QString, QString> taken; // file -> meter
    QStringList told;              // notes of a folder several files share, once
    for (const auto& meter : station.meters()) {
        const THIDDeviceInfo& device = meter->device();
        const QString output = ExpandOutputPattern(m_pattern, device.DevicePath, device.SerialNumber);
        const QString file = QFileInfo(output).absoluteFilePath();
        if (taken.contains(file)) {
            *why = QStringLiteral("--output: %1 and %2 would both write %3; name the files by {device}")
                       .arg(taken.value(file), device.DevicePath, output);
            return 2;
        }
        taken.insert(file, device.DevicePath);
        CsvOptions csv;
        if (station.several()) csv.device = device.DevicePath;
        csv.verdict = station.limits().isSet();
        QString error;
        OutputJournal& journal = m_journals[meter.get()];
        if (journal.prepare(output, m_existing, csv, &error) != OutputJournal::Status::Ok) {
            *why = QStringLiteral("--output: %1").arg(error);
            return 2;
        }
        for (const QString& note : journal.notes())
            if (!told.contains(note)) {
                told << note;
                tellUser(QStringLiteral("--output: %1").arg(note));
            }
    }
    return 0;
}

int JournalSink::start(Station& station, QString* why) {
    for (const auto& meter : station.meters()) {
        if (meter->ended()) continue;
        QString error;
        const OutputJournal::Status opened = m_journals[meter.get()].open(&error);
        if (opened != OutputJournal::Status::Ok) {
            *why = QStringLiteral("--output: %1").arg(error);
            return int(opened);
        }
    }
    return 0;
}

bool JournalSink::reading(StationMeter& meter, qsizetype row, QString* why) {
    OutputJournal& journal = m_journals[&meter];
    const TReadingTable& t = meter.session().Table();
    if (journal.needsEveryRow()) {
        std::unique_ptr<TReadingTable>& every = m_everyRow[&meter];
        if (!every) {
            every = std::make_unique<TReadingTable>();
            every->setLimits(t.limits());
        }
        every->appendRow(t.number(row), t.rowTexts(row), t.comparatorVerdict(row));
    }
    QString error;
    if (journal.append(t, row, &error)) return true;
    *why = QStringLiteral("--output: %1").arg(error);
    return false;
}

void JournalSink::abandon() {
    for (auto& [meter, journal] : m_journals)
        journal.abandon();
}

int JournalSink::finish(Station& station) {
    int status = 0;
    for (const auto& meter : station.meters()) {
        auto it = m_journals.find(meter.get());
        if (it == m_journals.end() || !it->second.isOpen()) continue;
        QString message;
        const auto every = m_everyRow.find(meter.get());
        const OutputJournal::Status finished = it->second.finish(
            every != m_everyRow.end() ? *every->second : meter->session().Table(), &message);
        if (!message.isEmpty()) station.tell(*meter, QStringLiteral("--output: %1").arg(message));
        if (finished != OutputJournal::Status::Ok) status = 1;
    }
    return status;
}

} // namespace km
