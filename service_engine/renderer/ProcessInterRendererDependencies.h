#pragma once
// The state every renderer shares, as the layers below the composition root reach it. The
// composition root installs the maker (it composes them with the service and its view of the
// displays) and releases them at teardown.
// Thread: any; the slot's own lock guards them and the maker, and the making runs under it.
#include <functional>
#include <memory>

class InterRendererDependencies;

// The ones in place, else the ones the installed maker makes now; empty without a maker.
std::shared_ptr<InterRendererDependencies> process_inter_renderer_dependencies();
// Puts `dependencies` in place; empty releases them (after the lock).
void set_process_inter_renderer_dependencies(std::shared_ptr<InterRendererDependencies> dependencies);
void set_process_inter_renderer_dependencies_maker(std::function<std::shared_ptr<InterRendererDependencies>()> maker);
