#pragma once
// The HTTP routes: each PUT path, the verb it calls and how its body fills the argument bag.
#include <vector>

#include "core/Variant.h"
#include "servers/JsonBody.h"

struct RestRoute {
    enum Body {
        Tokenised, // the body must be a JSON object; `build` fills the bag from it
        Ignored,   // any body; the verb gets an empty bag
        Nothing,   // no verb: an empty 200 reply
    };
    const char* path;
    const char* verb;
    Body body;
    // False: a required member is missing, and the route ends with an empty reply.
    // Throws on a number that does not read or on invalid text.
    bool (*build)(const JsonBody& body, VariantMap& in);
    // Its verb waits for a picture the render thread draws (a readback): such routes run on a
    // worker of their own, one at a time in arrival order, so the wait holds no other route.
    bool waits_for_picture = false;
};

// The 32 routes, in registration order.
const std::vector<RestRoute>& rest_routes();
