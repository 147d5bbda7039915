// Apart from X11Connection.cpp: Xlibint.h, the interface Xlib offers its extension libraries,
// defines macros (min, max) that must not reach other code.
#include "Platform/Display/X11Connection.hpp"

#include <X11/Xlibint.h>

namespace quillon::platform::x11 {

void Connection::send() const noexcept {
    if (dpy_ == nullptr || lost()) {
        return;
    }
    // What XFlush does before it reads: the buffered requests go to the socket (nothing when
    // the buffer is empty).
    LockDisplay(dpy_);
    _XSend(dpy_, nullptr, 0);
    UnlockDisplay(dpy_);
}

} // namespace quillon::platform::x11
