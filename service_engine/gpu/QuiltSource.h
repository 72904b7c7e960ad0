#pragma once
// The quilt layout (view columns, rows, view aspect) that images and textures carry, and the
// rule that reads it from a media file name ("..._qs5x9a1.78.jpg").
// The rule is stateless and runs on any thread; holders take no lock for their layout.
#include <string>

class ILogger;

class QuiltSource {
public:
    virtual ~QuiltSource() = default;
    // Writes the holder's current layout; returns 0.
    virtual int GetQuiltDimensions(unsigned& columns, unsigned& rows, float& aspect) = 0;
    // Replaces the holder's layout; no range test.
    virtual void SetQuiltSettings(unsigned columns, unsigned rows, float aspect) = 0;

    // Writes the defaults 5, 9, 1.0 first, then whatever part of the tag in `name` converts.
    // Logs to the process logger; never throws.
    static void ParseQuiltSettingsFromFilename(std::string name, unsigned& columns, unsigned& rows, float& aspect);
    // The same rule, logging to `logger`.
    static void ParseQuiltSettingsFromFilename(const std::string& name, unsigned& columns, unsigned& rows,
                                               float& aspect, ILogger& logger);
    // The rule on a copy of the name; returns 0.
    static int InternalGetQuiltDimensions(const std::string& name, unsigned& columns, unsigned& rows, float& aspect);
};
