// SPDX-License-Identifier: GPL-3.0-or-later
#include "printsink.h"

#include "readingtable.h"
#include "textlog.h"

#include <cstdio>

namespace km {

int PrintSink::prepare(Station& station, QString*) {
    // This is read once, before any reading, so every line of the run has the same columns.
    m_several = station.several();
    return 0;
}

bool PrintSink::reading(StationMeter& meter, qsizetype row, QString*) {
    QByteArray line;
    if (m_format == Format::JsonLines) {
        line = meter.readingJson(row);
    } else {
        if (m_several) line = meter.device().DevicePath.toUtf8() + '\t';
        AppendTextLogRow(line, meter.session().Table(), row);
    }
    line += '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Each line is flushed as soon as it is written.
    std::fflush(stdout);
    return true;
}

} // namespace km
