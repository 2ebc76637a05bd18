#pragma once
// Property reads shared by the X11 layer's own sources (they include Xlib;
// nothing outside src/platform does).
#include <X11/Xlib.h>

#include <vector>

namespace qm::platform {

// The atom of a name, interned when new.
Atom x11_atom(Display* d, const char* name);

// The 32-bit items of a property (longs on the client side), or empty.
std::vector<unsigned long> x11_property_items(Display* d, Window w, Atom property, Atom type);

}  // namespace qm::platform
