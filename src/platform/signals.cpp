// The part of platform/signals.h that is the same on every platform.
#include "platform/signal_actions.h"
#include "platform/signals.h"

namespace dravo::platform {

volatile std::sig_atomic_t* volatile gEndingLineShown = nullptr;

void eraseLineOnEndingSignal(volatile std::sig_atomic_t* lineShown) {
  gEndingLineShown = lineShown;
  installEndingSignalActions();
}

}  // namespace dravo::platform
