// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Each reading as a line on stdout: the text log's row (with the device first when there are
// several meters), or one JSON object (JSON Lines). Every line is flushed at once, so a reader
// of a pipe sees it as the reading comes.

#include "station.h"

namespace km {

class PrintSink : public StationSink {
public:
    enum class Format { Rows, JsonLines };
    explicit PrintSink(Format format) : m_format(format) {}
    int prepare(Station& station, QString* why) override;
    bool reading(StationMeter& meter, qsizetype row, QString* why) override;

private:
    Format m_format;
    bool m_several = false;
};

} // namespace km
