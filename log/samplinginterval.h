// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The sampling intervals a log takes, in ms: the window's interval edit and log's --interval.

namespace km {

constexpr int kMinIntervalMs = 1000;
constexpr int kMaxIntervalMs = 99999999;

} // namespace km
