/*
 * Loads the X libraries once and keeps their entry points beside one open connection, in a table
 * that later callers share. Whatever cannot be found stays null in that table, so callers test
 * before they call. The atom step builds on the same table and does nothing without a connection.
 */
#include "XDisplay.h"

#include <dlfcn.h>
#include <mutex>

const XDisplayCalls& xDisplayCalls()
{
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait for it.
    static const XDisplayCalls calls = [] {
        XDisplayCalls c;
        auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        if (x11 == nullptr)
            return c;

        auto openDisplay = (void* (*) (const char*) ) dlsym (x11, "XOpenDisplay");
        // A null name makes Xlib use the DISPLAY environment variable.
        c.display = openDisplay != nullptr ? openDisplay (nullptr) : nullptr;
        if (c.display == nullptr)
        {
            // Unloaded only here, where no pointer into the library is kept; on success the handle
            // stays open because the table's pointers need it.
            dlclose (x11);
            return c;
        }

        c.internAtom = (decltype (c.internAtom)) dlsym (x11, "XInternAtom");
        c.queryTree = (decltype (c.queryTree)) dlsym (x11, "XQueryTree");
        c.freeData = (decltype (c.freeData)) dlsym (x11, "XFree");
        c.sync = (decltype (c.sync)) dlsym (x11, "XSync");

        if (auto* xext = dlopen ("libXext.so.6", RTLD_LAZY | RTLD_LOCAL))
        {
            c.shapeQueryExtension = (decltype (c.shapeQueryExtension)) dlsym (xext, "XShapeQueryExtension");
            c.shapeCombineRectangles = (decltype (c.shapeCombineRectangles)) dlsym (xext, "XShapeCombineRectangles");
            int eventBase = 0, errorBase = 0;
            // The library may be present while the server lacks the extension. Clearing this
            // pointer makes canShape() false.
            if (c.shapeQueryExtension == nullptr || ! c.shapeQueryExtension (c.display, &eventBase, &errorBase))
                c.shapeCombineRectangles = nullptr;
        }
        return c;
    }();
    return calls;
}

void prepareXDisplay()
{
    static std::once_flag once;

    std::call_once (once, [] {
        const auto& x = xDisplayCalls();
        if (x.display == nullptr || x.internAtom == nullptr)
            return;

        static const char* const names[] = {
            "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
            "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
            "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN", "_NET_FRAME_EXTENTS",
            "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS",
            "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_FULLSCREEN", "_NET_WM_ACTION_MINIMIZE",
            "_NET_WM_ACTION_CLOSE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO"
        };

        // The last argument is only-if-exists; 0 creates the atom when the server does not have
        // it.
        for (auto* name : names)
            x.internAtom (x.display, name, 0);
    });
}
