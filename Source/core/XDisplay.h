#pragma once

// The plug-in's own connection to the X server, for the few Xlib and X Shape
// calls made outside JUCE, loaded at run time as JUCE loads libX11. Nothing
// here needs JUCE or a display: without one every call is missing.
//
// The connection stays open: an X server without other clients resets when
// the last one leaves, and that would drop the atoms interned on it.

struct XDisplayRect
{
    short x, y;
    unsigned short width, height;
};

struct XDisplayCalls
{
    void* display = nullptr;
    unsigned long (*internAtom) (void*, const char*, int) = nullptr;
    int (*queryTree) (void*, unsigned long, unsigned long*, unsigned long*, unsigned long**, unsigned int*) = nullptr;
    int (*freeData) (void*) = nullptr;
    int (*sync) (void*, int) = nullptr;
    int (*shapeQueryExtension) (void*, int*, int*) = nullptr;
    void (*shapeCombineRectangles) (void*, unsigned long, int, int, int, XDisplayRect*, int, int, int) = nullptr;

    bool canShape() const
    {
        return display != nullptr && queryTree != nullptr && freeData != nullptr && sync != nullptr
               && shapeCombineRectangles != nullptr;
    }
};

// Opened on first use; the same connection for the life of the process.
const XDisplayCalls& xDisplayCalls();

// Interns the X atoms that JUCE's windows look up but do not create, so that a
// first window on an X server without a window manager does not fail with
// BadAtom. Runs once; every JUCE window of the plug-in comes after it.
void prepareXDisplay();
