#pragma once
// What a renderer reports to its window. The renderer stores its sink and never calls it.
class IRendererEventSink {
public:
    virtual ~IRendererEventSink() = default;
    virtual void OnExit() = 0;
};
