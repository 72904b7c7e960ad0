#pragma once
// How the orchestration registry is searched: by the name clients entered, or by the GUID
// handed back to them.
enum OrchestrationIdentifier : int {
    OrchestrationByName = 0,
    OrchestrationByGUID = 1,
};
