// Asks an X11 window to close as a window manager's close button does: the WM_DELETE_WINDOW
// client message of the WM_PROTOCOLS protocol, sent to the window itself.
//
//   wm_close WINDOW     (the window's id, decimal or 0x hexadecimal, as xdotool search prints it)
//
// Exits 0 once the message is delivered to the X server; 1 when the window does not take part in
// WM_DELETE_WINDOW (a window manager would kill its client then) or does not exist; 2 on bad use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool gXError = false;

int onXError(Display*, XErrorEvent* event) {
    char text[128];
    XGetErrorText(event->display, event->error_code, text, sizeof text);
    std::fprintf(stderr, "wm_close: X error: %s\n", text);
    gXError = true;
    return 0;
}

bool takesDelete(Display* display, Window window, Atom deleteWindow) {
    Atom* protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || protocols[i] == deleteWindow;
    XFree(protocols);
    return found;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wm_close WINDOW\n");
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(argv[1], &end, 0);
    if (errno != 0 || end == argv[1] || *end != '\0' || id == 0) {
        std::fprintf(stderr, "wm_close: not a window id: %s\n", argv[1]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "wm_close: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(onXError);
    const Window window = static_cast<Window>(id);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    if (!takesDelete(display, window, deleteWindow) || gXError) {
        std::fprintf(stderr, "wm_close: window 0x%lx does not take WM_DELETE_WINDOW\n", id);
        XCloseDisplay(display);
        return 1;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(deleteWindow);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    const bool failed = gXError;
    XCloseDisplay(display);
    return failed ? 1 : 0;
}
