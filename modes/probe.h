// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// km305 probe: what a user with a real bridge runs when it does not work. Looks at every
// node of the two bridges, reads what the chip tells without being written to, tries one
// poll and names the likely cause.

#include "cli.h"

namespace km {

class Handoff;

// Exit 0 when a meter answered, 1 when none did.
// Text on stdout, or one JSON document with --json; the verdict line also goes to stderr
// when nothing answered.
int RunProbe(const TCliOptions& o, bool json, Handoff& handoff);

} // namespace km
