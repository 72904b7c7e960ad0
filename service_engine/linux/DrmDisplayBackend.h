#pragma once
// Displays from the kernel's DRM connectors (<root>/card*-*/{status,edid,modes}), for when no
// X display is there. Owned by one thread.
#include <string>

#include "displays/IDisplayBackend.h"

class DrmDisplayBackend : public IDisplayBackend {
public:
    explicit DrmDisplayBackend(std::string root = "/sys/class/drm");
    std::vector<RawDisplay> displays() override;

private:
    std::string root_;
};
