#pragma once
// The process's orchestrations by name, reached by the verbs, the servers and the composition
// root. Thread: any; one recursive mutex guards the registry, held only inside these calls (an
// orchestration removed is released after it).
#include <list>
#include <memory>
#include <string>

#include "core/Results.h"
#include "orchestration/OrchestrationIdentifier.h"

class Orchestration;

// By name: the one registered under `text`, made (unnamed, no clients) and registered when there
// is none; never empty. By GUID: the first, in name order, whose GUID equals `text` exactly, else
// empty; never makes one. Any other identifier: empty.
std::shared_ptr<Orchestration> process_orchestration(const std::wstring& text, OrchestrationIdentifier how);
// Erases the entry of that name, or of the first orchestration with that GUID: 0; 11
// (UnknownOrchestration) when there is none.
Results remove_process_orchestration(const std::wstring& text, OrchestrationIdentifier how);
// A copy of every registered orchestration, in name order.
std::list<std::shared_ptr<Orchestration>> process_orchestrations();
