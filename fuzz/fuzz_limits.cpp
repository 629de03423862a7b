// SPDX-License-Identifier: GPL-3.0-or-later
// The limits parsers on arbitrary text (as typed on a command line or in the window):
// whatever they accept is finite and ordered, and judging with it never fails.

#include "readinglimits.h"

#include <QString>

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto check = [](const std::optional<km::Limits>& l) {
        if (!l) return;
        if (!l->isSet()) std::abort();
        if ((l->lo && !std::isfinite(*l->lo)) || (l->hi && !std::isfinite(*l->hi))) std::abort();
        if (l->lo && l->hi && !(*l->lo < *l->hi)) std::abort();
        (void)km::judge(*l, 0.1);
    };
    if (const auto v = km::parseSiValue(text); v && !std::isfinite(*v)) std::abort();
    check(km::parseLimits(text));
    // Nominal and tolerance: the text split at its first line break.
    const qsizetype nl = text.indexOf(u'\n');
    if (nl >= 0) check(km::limitsFromNominal(text.left(nl), text.mid(nl + 1)));
    return 0;
}
