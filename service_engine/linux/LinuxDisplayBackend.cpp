// The platform's display backend: RandR while an X display can be opened, else the kernel's
// DRM connectors. Chosen on every listing, so a display server that starts later is used.
#include <memory>

#include "linux/DrmDisplayBackend.h"
#include "linux/RandrDisplayBackend.h"

namespace {

class LinuxDisplayBackend : public IDisplayBackend {
public:
    std::vector<RawDisplay> displays() override
    {
        std::vector<RawDisplay> found;
        if (randr_.list(found))
            return found;
        return drm_.displays();
    }

private:
    RandrDisplayBackend randr_;
    DrmDisplayBackend drm_;
};

} // namespace

std::unique_ptr<IDisplayBackend> instance_display_backend()
{
    return std::make_unique<LinuxDisplayBackend>();
}
