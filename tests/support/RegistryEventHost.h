#pragma once
// The composition root's registry as the display broadcast reaches it, for tests that run the
// real system information: the registered orchestrations, and no windows.
#include <memory>
#include <vector>

#include "displays/IMonitorEventTarget.h"
#include "orchestration/Orchestration.h"
#include "shell/ClassFactory.h"

namespace testsupport {

class RegistryEventHost : public IMonitorEventHost {
public:
    std::vector<std::shared_ptr<IMonitorEventTarget>> instanced_orchestrations() override
    {
        const auto all = ClassFactory::instanced_orchestrations();
        return {all.begin(), all.end()};
    }
    Results get_window(std::shared_ptr<IMonitorWindow>& window, int) override
    {
        window = nullptr;
        return Failure;
    }
};

} // namespace testsupport
