#pragma once
// What the platform halves of platform/signals.h share: the progress line's mark, read by
// their handlers.
#include <csignal>

namespace dravo::platform {

// The mark that eraseLineOnEndingSignal registered: non-zero while a line is shown.
extern volatile std::sig_atomic_t* volatile gEndingLineShown;

}  // namespace dravo::platform
