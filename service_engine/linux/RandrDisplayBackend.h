#pragma once
// Displays from X11 RandR: connected outputs that drive a CRTC, primary first, each with its
// CRTC geometry and rotation and its own EDID output property. Owned by one thread.
#include <string>

#include "displays/IDisplayBackend.h"

class RandrDisplayBackend : public IDisplayBackend {
public:
    // Connects to `display_name` (the DISPLAY variable when empty) for each listing.
    explicit RandrDisplayBackend(std::string display_name = "");
    std::vector<RawDisplay> displays() override;
    // False, with `out` empty, when no X display with RandR can be opened.
    bool list(std::vector<RawDisplay>& out);

private:
    std::string display_name_;
};
