#pragma once
// Internals shared by the two backends; not for use above the seam.

#include "hidseam.h"

namespace km::hid::detail {

// The real backend (hidapi + libudev), created on first use on the calling thread.
Backend& realBackend();

// Wraps a freshly opened handle so its reports go to the trace while one is set.
std::unique_ptr<Handle> traced(std::unique_ptr<Handle> h);

} // namespace km::hid::detail
