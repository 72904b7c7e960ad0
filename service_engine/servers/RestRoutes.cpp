/*
 * Maps each HTTP route to a verb and to a function that copies members of the JSON body into the
 * verb's argument bag. Small helpers each move one member and differ in type and in what an absent
 * member does: some leave the key out, others store a default. The route builders are sequences of
 * these helpers, and the table at the end ties them to paths. A builder returns false only where a
 * route insists on a member, using the result of W.
 */
#include "servers/RestRoute.h"

#include <string>

#include "core/Helpers.h"

namespace {

// Widens char by char without decoding, which is right for the ASCII literals used as keys here.
std::wstring wide_key(const char* key) { return std::wstring(key, key + std::char_traits<char>::length(key)); }

// Stores the value under its key, and names the Variant with the same key. A second put for a key
// replaces the first. The C++ type of the value picks the Variant's constructor, so callers must
// pass the exact type they mean.
template <typename T>
void put(VariantMap& in, const char* key, const T& value)
{
    const std::wstring name = wide_key(key);
    in.insert_or_assign(name, Variant(value, name));
}

// A one-key path, so it looks up a member of the body's top-level object; the helpers read null as
// absent.
const JsonToken* find(const JsonBody& body, const char* key) { return json_oref(body, {key}); }

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string ascii_upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::wstring wide_text(const JsonBody& body, const JsonToken* token)
{
    std::wstring out;
    transform_to(out, json_extract(body, token));
    return out;
}

// W: the member's text, when present. Returns whether it was.
bool W(const JsonBody& body, VariantMap& in, const char* key)
{
    // An absent member leaves no key in the bag, unlike Wd, which stores a fallback. Most callers
    // ignore the result; a route that requires the member returns it or tests it.
    const JsonToken* token = find(body, key);
    if (token)
        put(in, key, wide_text(body, token));
    return token != nullptr;
}

// H: a head index; "-1" and FIRST_VEYRA_DEVICE (any case) are the first maker display.
void H(const JsonBody& body, VariantMap& in, const char* key)
{
    const JsonToken* token = find(body, key);
    if (!token)
        return;
    // Upper-casing makes the name match in any case and leaves digits alone: "first_veyra_device"
    // and "-1" both give -1, while "2" goes through json_atol and gives 2. An absent member adds
    // no key, so no head is chosen here.
    const std::string text = ascii_upper(json_extract(body, token));
    const int head = text == "-1" || text == "FIRST_VEYRA_DEVICE" ? -1 : static_cast<int>(json_atol(text));
    put(in, key, head);
}

// B: true only for a letter-case form of "true"; the default when absent.
void B(const JsonBody& body, VariantMap& in, const char* key, bool fallback)
{
    // The fallback covers only an absent member. A member that is present but not "true" gives
    // false even when the fallback is true: "loop": 1 turns looping off, while no "loop" at all
    // leaves it on.
    bool value = fallback;
    if (const JsonToken* token = find(body, key))
        value = ascii_lower(json_extract(body, token)) == "true";
    put(in, key, value);
}

// S: a narrow text, lower-cased when asked; the default when absent.
void S(const JsonBody& body, VariantMap& in, const char* key, const char* fallback, bool lower)
{
    // The fallback is stored as written; lower-casing applies only to text from the body.
    std::string value = fallback;
    if (const JsonToken* token = find(body, key))
        value = lower ? ascii_lower(json_extract(body, token)) : json_extract(body, token);
    put(in, key, value);
}

// Stores wide text in every case: the member's, or the fallback when parse_json_string uses it.
void Wd(const JsonBody& body, VariantMap& in, const char* key, const wchar_t* fallback)
{
    put(in, key, parse_json_string(body, key, fallback));
}

// Returns the stored number as well, so that a later default can be computed from it, as
// view_count is from rows and cols.
unsigned Ud(const JsonBody& body, VariantMap& in, const char* key, unsigned fallback)
{
    const unsigned value = parse_json_uint(body, key, fallback);
    put(in, key, value);
    return value;
}

void Fd(const JsonBody& body, VariantMap& in, const char* key, float fallback)
{
    put(in, key, parse_json_float(body, key, fallback));
}

// The optional form of Ud: an absent member adds no key, so the bag shows which members the body
// carried. The 0 passed on is therefore not a default for an absent member.
void U_(const JsonBody& body, VariantMap& in, const char* key)
{
    if (json_contains_key(body, key))
        put(in, key, parse_json_uint(body, key, 0));
}

// The optional form of Fd, with the same rule as U_.
void F_(const JsonBody& body, VariantMap& in, const char* key)
{
    if (json_contains_key(body, key))
        put(in, key, parse_json_float(body, key, 0.f));
}

// L: a 64-bit index, no case change.
void L(const JsonBody& body, VariantMap& in, const char* key)
{
    const JsonToken* token = find(body, key);
    if (!token)
        return;
    const std::wstring name = wide_key(key);
    Variant value(name);
    // Assigns json_atol's result as it is, without the cast to int that H makes, so large indices
    // are not cut. An absent member adds no key.
    value = json_atol(json_extract(body, token));
    in.insert_or_assign(name, value);
}

// Both a step inside longer builders and, for some routes, the whole builder. It returns true even
// when both members are absent, so the verb may get a bag without them.
bool orchestration_head(const JsonBody& b, VariantMap& in)
{
    W(b, in, "orchestration");
    H(b, in, "head_index");
    return true;
}

bool orchestration_only(const JsonBody& b, VariantMap& in)
{
    W(b, in, "orchestration");
    return true;
}

// Fills every key, taking defaults for what the body lacks, so the verb gets a complete entry and
// no member is required. Compare build_update_entry, which leaves absent settings out.
bool build_insert_entry(const JsonBody& b, VariantMap& in)
{
    Wd(b, in, "orchestration", L"");
    Wd(b, in, "name", L"");
    Ud(b, in, "index", 0);
    Wd(b, in, "uri", L"");
    // Read before view_count because its default is their product: an empty body gives 5 * 5 = 25,
    // and rows 8 with cols 6 gives 48. A view_count in the body wins over the product.
    const unsigned rows = Ud(b, in, "rows", 5);
    const unsigned cols = Ud(b, in, "cols", 5);
    Ud(b, in, "view_count", rows * cols);
    Fd(b, in, "aspect", 1.0f);
    Ud(b, in, "durationMS", 20000);
    // Stored as an unsigned number, not as a bool the way B would; the update builder uses the
    // same type for this key.
    Ud(b, in, "isRGBD", 0);
    Fd(b, in, "cam_dist", 2.0f);
    Fd(b, in, "fov", 40.0f);
    Fd(b, in, "quilt_size_x", 8192.0f);
    Fd(b, in, "quilt_size_y", 8192.0f);
    Fd(b, in, "crop_pos_x", 0.0f);
    Fd(b, in, "crop_pos_y", 0.0f);
    Ud(b, in, "depth_inversion", 0);
    Ud(b, in, "chroma_depth", 0);
    Ud(b, in, "depth_loc", 2);
    Fd(b, in, "depthiness", 0.1f);
    Fd(b, in, "depth_cutoff", 1.0f);
    Fd(b, in, "focus", 0.0f);
    Fd(b, in, "zoom", 1.0f);
    Wd(b, in, "tag", L"");
    return true;
}

// Builds a partial change: only settings present in the body enter the bag, so an absent one
// cannot be mistaken for a default. A body with just "zoom" yields orchestration, name, zoom and
// updateRequested, plus index when asked for. A new setting should use U_ or F_ here, since Ud or
// Fd would send its default with every update.
void build_update_entry(const JsonBody& b, VariantMap& in, bool with_index)
{
    // These identify the target rather than change it, so they are stored even when absent, as
    // empty text.
    Wd(b, in, "orchestration", L"");
    Wd(b, in, "name", L"");
    // Without this flag the bag has no index at all, even if the body sends one; when it is set,
    // an absent index becomes 0.
    if (with_index)
        Ud(b, in, "index", 0);
    U_(b, in, "rows");
    U_(b, in, "cols");
    U_(b, in, "view_count");
    F_(b, in, "aspect");
    U_(b, in, "isRGBD");
    F_(b, in, "cam_dist");
    F_(b, in, "fov");
    F_(b, in, "quilt_size_x");
    F_(b, in, "quilt_size_y");
    F_(b, in, "crop_pos_x");
    F_(b, in, "crop_pos_y");
    U_(b, in, "depth_inversion");
    U_(b, in, "chroma_depth");
    U_(b, in, "depth_loc");
    F_(b, in, "depthiness");
    F_(b, in, "depth_cutoff");
    F_(b, in, "focus");
    F_(b, in, "zoom");
    U_(b, in, "filter_mode");
    F_(b, in, "gaussian_sigma");
    // Stored as an int, and present even when the body changes no setting.
    put(in, "updateRequested", 1);
}

// Gives routes that take no arguments a callable builder, so their build pointer is not null and
// the bag stays empty.
bool none(const JsonBody&, VariantMap&) { return true; }

} // namespace

const std::vector<RestRoute>& rest_routes()
{
    using R = RestRoute;
    // Built once, on the first call; later calls return the same vector, so references to its
    // routes stay valid. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers. A trailing true sets waits_for_picture; rows without it keep the default
    // false.
    static const std::vector<RestRoute> routes{
        {"/readback", "readback", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             orchestration_head(b, in);
             W(b, in, "filename");
             return true;
         },
         true},
        {"/source_readback", "source_readback", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             orchestration_head(b, in);
             W(b, in, "source");
             return true;
         },
         true},
        {"/source_saveout", "source_saveout", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             orchestration_head(b, in);
             W(b, in, "source");
             W(b, in, "filename");
             return true;
         },
         true},
        {"/instance_caldra_playlist", "instance_caldra_playlist", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             W(b, in, "orchestration");
             W(b, in, "name");
             B(b, in, "loop", true);
             W(b, in, "playlist_path");
             B(b, in, "perform_test", false);
             return true;
         }},
        {"/kavrin_version", "kavrin_version", R::Ignored, none},
        {"/api_version", "api_version", R::Ignored, none},
        {"/set_named_autostart_playlist", "set_named_autostart_playlist", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             orchestration_head(b, in);
             W(b, in, "playlist_name");
             return true;
         }},
        {"/set_autostart_playlist", "set_autostart_playlist", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             orchestration_head(b, in);
             W(b, in, "playlist_name");
             W(b, in, "playlist_path");
             return true;
         }},
        {"/get_autostart_playlist", "get_autostart_playlist", R::Tokenised, orchestration_head},
        {"/available_output_devices", "available_output_devices", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) { return W(b, in, "orchestration"); }},
        {"/generate_shader_parameters", "generate_shader_parameters", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             orchestration_head(b, in);
             // The render rectangle defaults to zeros, while orchestration and head_index are
             // simply left out when absent.
             Ud(b, in, "render_pos_x", 0);
             Ud(b, in, "render_pos_y", 0);
             Ud(b, in, "render_width", 0);
             Ud(b, in, "render_height", 0);
             return true;
         }},
        {"/get_camera_parameters", "get_camera_parameters", R::Tokenised, orchestration_head},
        {"/enter_orchestration", "enter_orchestration", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) { return W(b, in, "name"); }},
        {"/exit_orchestration", "exit_orchestration", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) { return W(b, in, "orchestration"); }},
        {"/instance_playlist", "instance_playlist", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             W(b, in, "orchestration");
             W(b, in, "name");
             B(b, in, "loop", true);
             B(b, in, "perform_test", false);
             return true;
         }},
        {"/instance_standalone_playlist", "instance_standalone_playlist", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             W(b, in, "orchestration");
             W(b, in, "name");
             B(b, in, "loop", true);
             B(b, in, "perform_test", false);
             H(b, in, "head_index");
             return true;
         }},
        {"/delete_playlist", "delete_playlist", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             W(b, in, "orchestration");
             W(b, in, "name");
             return true;
         }},
        {"/insert_playlist_entry", "insert_playlist_entry", R::Tokenised, build_insert_entry},
        {"/update_playlist_entry", "update_playlist_entry", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             // The true asks for an index, since this route names the entry to change;
             // /update_current_entry passes false.
             build_update_entry(b, in, true);
             return true;
         }},
        {"/update_current_entry", "update_current_entry", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             build_update_entry(b, in, false);
             return true;
         }},
        {"/delete_playlist_entry", "", R::Nothing, none},
        {"/sync_overwrite_playlist", "sync_overwrite_playlist", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             W(b, in, "orchestration");
             W(b, in, "name");
             H(b, in, "head_index");
             B(b, in, "show_window", false);
             // Lower-cased, so "H264" and "h264" reach the verb alike. crf travels as text, not as
             // a number; pixel_format below keeps the case the body gave it.
             S(b, in, "encoder", "h264", true);
             S(b, in, "crf", "20", true);
             Fd(b, in, "scale_x", 1.0f);
             Fd(b, in, "scale_y", 1.0f);
             S(b, in, "pixel_format", "yuv420p", false);
             return true;
         }},
        {"/show_window", "show_window", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             orchestration_head(b, in);
             B(b, in, "show_window", false);
             return true;
         }},
        {"/cancel_pending", "cancel_pending", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             W(b, in, "orchestration");
             W(b, in, "id");
             return true;
         }},
        {"/synced_file_hash", "synced_file_hash", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             // Checked first: without an orchestration the route ends before the other members are
             // read. An absent filename does not stop it.
             if (!W(b, in, "orchestration"))
                 return false;
             H(b, in, "head_index");
             W(b, in, "filename");
             return true;
         }},
        {"/transport_control_play", "transport_control_play", R::Tokenised, orchestration_only},
        {"/transport_control_pause", "transport_control_pause", R::Tokenised, orchestration_only},
        {"/transport_control_next", "transport_control_next", R::Tokenised, orchestration_only},
        {"/transport_control_previous", "transport_control_previous", R::Tokenised, orchestration_only},
        {"/transport_control_seek_to_index", "transport_control_seek_to_index", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             W(b, in, "orchestration");
             // Uses L rather than H, so "-1" is passed on as a number with no special reading as a
             // display.
             L(b, in, "index");
             return true;
         }},
        {"/transport_control_loop_single", "transport_control_loop_single", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             W(b, in, "orchestration");
             // An absent value means loop, so a caller must send something other than "true" to
             // turn it off.
             B(b, in, "value", true);
             return true;
         }},
        {"/play_playlist", "play_playlist", R::Tokenised,
         [](const JsonBody& b, VariantMap& in) {
             W(b, in, "orchestration");
             W(b, in, "name");
             H(b, in, "head_index");
             return true;
         }},
    };
    return routes;
}
