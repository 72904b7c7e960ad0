/*
 * Builds the text keys under which pooled GPU objects are shared. Two requests get the same object
 * exactly when their texts are equal, so a property that must keep objects apart has to be written
 * into the key. The leading word keeps the kinds apart.
 */
#include "gpu/ResourcePools.h"

#include <locale>
#include <sstream>

#include "core/Helpers.h"

namespace {

// Keys are written the same whatever locale the process runs in.
std::ostringstream key_stream()
{
    std::ostringstream out;
    // Another locale could group digits (1,920) or write a decimal comma, which would change the
    // key's text.
    out.imbue(std::locale::classic());
    return out;
}

} // namespace

std::string texture_pool_key(unsigned width, unsigned height, PixelFormats format, unsigned columns, unsigned rows,
                             float aspect, Organization organization)
{
    auto out = key_stream();
    out << "texture(width:" << width << ",height:" << height << ",format:" << int(format) << ",cols:" << columns
        << ",rows:" << rows << ",aspect:" << aspect << ",organization:" << int(organization) << ")";
    return out.str();
}

std::string pixel_buffer_pool_key(unsigned width, unsigned height, unsigned pitch)
{
    auto out = key_stream();
    out << "pbo(width:" << width << ",height:" << height << ",pitch:" << pitch << ")";
    return out.str();
}

std::string render_target_pool_key(const std::wstring& place, unsigned width, unsigned height)
{
    auto out = key_stream();
    out << "target(place:" << wide_to_utf8_lossy(place) << ",width:" << width << ",height:" << height << ")";
    return out.str();
}
