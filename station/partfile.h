// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Part files (what `inspect --output` writes) read back for `km305 stats`: one reading per part,
// its corrected value (the one judged), so the figures are over parts, not polls. An unstable
// part has no value: it is counted apart, as an open reading is.

#include "fileresult.h"
#include "readingtable.h"

#include <QString>

namespace km {

// Whether the file starts with the part record's header.
bool isPartFile(const QString& path);
// The parts of a part file as rows of table (empty before), by the header's column names.
FileResult loadPartFile(const QString& path, TReadingTable& table);

} // namespace km
