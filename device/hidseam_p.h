// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internals shared by the two backends; not for use above the seam.

#include "hidseam.h"

namespace km::hid::detail {

// The real backend (hidraw + libudev), created on first use on the calling thread.
Backend& realBackend();

// Wraps a freshly opened handle so its reports go to the trace while one is set, and so
// that reads failing for a while (the device is gone, though no removal event may come,
// e.g. where no udev daemon runs) call onGone once, on the reading thread.
std::unique_ptr<Handle> traced(std::unique_ptr<Handle> h, std::function<void()> onGone = {});

// How long reads must keep failing, and how many in a row, before the device counts as gone.
inline constexpr int kGoneAfterMs = 50;
inline constexpr int kGoneAfterReads = 2;

} // namespace km::hid::detail
