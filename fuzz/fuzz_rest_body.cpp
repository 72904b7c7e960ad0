// A PUT body as a client sends it: tokenised once, then handed to every route's argument
// building. A route may refuse the body only in the ways the server turns into a reply
// (a number that does not read, text that is not UTF-8); anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <utf8.h>

#include "servers/JsonBody.h"
#include "servers/RestRoute.h"

namespace {

void check_tokens(const JsonBody& body)
{
    const int count = static_cast<int>(body.tokens.size());
    if (body.result > 0 && body.result != count)
        std::abort();
    for (int i = 0; i < count; ++i) {
        const JsonToken& token = body.tokens[static_cast<size_t>(i)];
        if (token.start < 0 || token.end < token.start || static_cast<size_t>(token.end) > body.text.size())
            std::abort();
        const int span = skip_object(body, i);
        if (span < 1 || i + span > count)
            std::abort();
        try {
            json_extract(body, &token);
        } catch (const std::invalid_argument&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const JsonBody body = json_tokenize(text);
    check_tokens(body);
    if (!json_body_problem(body).empty())
        return 0;
    json_oref(body, {"a", "b", "c"});
    for (const RestRoute& route : rest_routes()) {
        if (route.body != RestRoute::Tokenised)
            continue;
        VariantMap in;
        try {
            route.build(body, in);
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        } catch (const utf8::exception&) {
        }
    }
    return 0;
}
