/*
 * Keeps one process-wide slot for the dependencies that renderers share; the getter, the setter
 * and the maker's setter all forward to it.
 */
#include "renderer/ProcessInterRendererDependencies.h"

#include "core/ProcessSlot.h"
#include "renderer/InterRendererDependencies.h"

namespace {

// Never destroyed: threads still running at exit may ask for them.
ProcessSlot<InterRendererDependencies>& dependencies_slot()
{
    // Built on the first call from whichever function comes first; C++ makes this initialisation
    // thread-safe, so racing first callers share one slot.
    static auto* slot = new ProcessSlot<InterRendererDependencies>;
    return *slot;
}

} // namespace

std::shared_ptr<InterRendererDependencies> process_inter_renderer_dependencies()
{
    return dependencies_slot().instance();
}

void set_process_inter_renderer_dependencies(std::shared_ptr<InterRendererDependencies> dependencies)
{
    dependencies_slot().set(std::move(dependencies));
}

void set_process_inter_renderer_dependencies_maker(std::function<std::shared_ptr<InterRendererDependencies>()> maker)
{
    dependencies_slot().set_maker(std::move(maker));
}
