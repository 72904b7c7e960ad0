/*
 * Decodes one request of the legacy channel and carries out its window work while the Message is
 * being constructed. The constructor turns the bytes into a tree, and Decoder walks it: the
 * command first, then that command's members, the quilt, the image and the transitions, each step
 * relying on what earlier ones stored in the message. Pictures go to the default display window
 * through the shared image cache. Failures inside the decoder are thrown and end up as an error
 * code in the message, with no command left to act on.
 */
#include "servers/Message.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "core/Helpers.h"
#include "gpu/Image.h"
#include "media/IFrameSourceEventSink.h"
#include "media/IPlaylist.h"
#include "media/StillFrameSource.h"
#include "orchestration/ProcessWindows.h"
#include "renderer/IWindow.h"
#include "servers/LegacyCbor.h"
#include "servers/LegacyImageCache.h"

// Indexed by the error code, so the order must follow MSG_error; the constructor's bound of 8 is
// this array's length.
const char* const error_type_strings[8] = {"none",           "bad-cbor",   "bad-command",   "bad-image",
                                           "display-not-found", "cache-miss", "init-too-late", "not-allowed"};
// These texts are both the keys looked for in "cmd" and, by position, the MSG_command_type values,
// so order and spelling must change together with the enum.
const char* const command_type_strings[MSG_no_command] = {"show", "cache", "hide",   "wipe",  "info",
                                                          "init", "check", "delete", "optout"};
const char* const command_source_strings[MSG_no_source] = {"bindata", "cache"};

using legacy_cbor::Bytes;
using legacy_cbor::ProtocolError;
using legacy_cbor::member;
using legacy_cbor::read;
using legacy_cbor::require;
using Json = nlohmann::ordered_json;

Transition TransitionStartingNow(TransitionType type, std::shared_ptr<Image> image, float from, float to,
                                 float duration, EasingType easing)
{
    // Cut to whole seconds, so the start may lie up to a second in the past.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    Transition transition;
    transition.image = std::move(image);
    transition.type = type;
    transition.from = from;
    transition.to = to;
    transition.start = static_cast<double>(seconds);
    transition.end = static_cast<float>(transition.start + duration);
    transition.flag = false;
    transition.easing = easing;
    return transition;
}

// An unknown name is no error: it gives linear, as does "linear" itself.
EasingType EasingTypeForString(const std::string& text) { return text == "outQuint" ? EasingOutQuint : EasingLinear; }

namespace {

// The default display window; with no maker display there is none, and no window step runs.
std::shared_ptr<IWindow> default_window()
{
    auto window = process_windows()->instance_window(-1, nullptr);
    if (!window)
        throw ProtocolError{MSG_error_display_not_found};
    return window;
}

// Shows the source of that name (a name the window does not hold is ignored) and a hidden window.
void show_by_name(const std::string& name)
{
    const auto window = default_window();
    window->show_source(utf8_to_wide_lossy(name), nullptr);
    // Starts as true, so a window that leaves it unset is not shown again.
    bool showing = true;
    window->get_showing(showing);
    if (!showing)
        window->show(true);
}

// An absent or null entry adds nothing, while one that is neither null nor a map makes the first
// read throw. An empty map gives a linear run from 1 to 0 over one second.
void AddJSONTransition(std::vector<Transition>& list, std::shared_ptr<Image> image, const Json& transitions,
                       const char* key, TransitionType type)
{
    const auto* entry = member(transitions, key);
    if (!entry || entry->is_null())
        return;
    list.push_back(TransitionStartingNow(type, image, read(*entry, "from", 1.0f), read(*entry, "to", 0.0f),
                                         read(*entry, "duration", 1.0f),
                                         EasingTypeForString(read<std::string>(*entry, "ease", "linear"))));
}

// Each field passes its own current value as the fallback, so the defaults are those of
// QuiltSettings. The field's type also picks the conversion: changing an int field to float
// changes which request values are accepted.
QuiltSettings read_quilt_settings(const Json& settings)
{
    QuiltSettings q;
    q.columns = read(settings, "vx", q.columns);
    q.rows = read(settings, "vy", q.rows);
    q.view_total = read(settings, "vtotal", q.view_total);
    q.aspect = read(settings, "aspect", q.aspect);
    q.overscan = read(settings, "overscan", q.overscan);
    q.invert = read(settings, "invert", q.invert);
    q.zoom = read(settings, "zoom", q.zoom);
    if (const auto* corner = member(settings, "corner")) {
        // Elements past the second are ignored. A null corner is refused here, unlike a null
        // "focus" or "toein", which counts as absent.
        if (!corner->is_array() || corner->size() < 2)
            throw ProtocolError{MSG_error_bad_command};
        q.corner_x = legacy_cbor::convert<float>((*corner)[0]);
        q.corner_y = legacy_cbor::convert<float>((*corner)[1]);
    }
    q.alpha = read(settings, "alpha", q.alpha);
    q.black_is_transparent = read(settings, "blackIsTransparent", q.black_is_transparent);
    if (const auto* focus = member(settings, "focus"); focus && !focus->is_null())
        q.focus_offset = read(*focus, "offset", q.focus_offset);
    // The presence of the map switches toe-in on: even an empty one does, with the default values.
    if (const auto* toein = member(settings, "toein"); toein && !toein->is_null()) {
        q.toein = true;
        q.toein_fov = read(*toein, "fov", q.toein_fov);
        q.toein_bgcolor = read(*toein, "bgcolor", q.toein_bgcolor);
        q.toein_vertical = read(*toein, "vertical", q.toein_vertical);
        q.toein_viewcone = read(*toein, "viewcone", q.toein_viewcone);
    }
    return q;
}

} // namespace

// Fills the message in place from one decoded tree. Both are held by reference and must outlive
// it, which they do as the constructor uses it as a temporary. A step that fails throws, and what
// earlier steps stored stays in the message.
struct Message::Decoder {
    Message& message;
    const Json& root;

    void run()
    {
        if (!root.is_object())
            throw ProtocolError{MSG_error_bad_command};
        const Json& cmd = require_map(root, "cmd");
        read_command(cmd);
        spdlog::debug("Got command type: {}", command_type_strings[message.command]);
        // read_command has found this key or thrown, so `at` finds it.
        const Json& object = cmd.at(command_type_strings[message.command]);
        const bool reads_keys = message.command == MSG_show || message.command == MSG_cache ||
                                message.command == MSG_init || message.command == MSG_check ||
                                message.command == MSG_delete;
        // Null passes as a map without members: an init then takes its defaults, and a check or
        // delete fails on its missing name. For the other commands the value is not looked at.
        if (reads_keys && !object.is_object() && !object.is_null())
            throw ProtocolError{MSG_error_bad_command};

        const Json* quilt = nullptr;
        switch (message.command) {
        case MSG_show:
        case MSG_cache:
            quilt = member(object, "quilt");
            message.show = read(object, "show", false);
            break;
        case MSG_hide:
        case MSG_wipe:
            // Both commands hide the window, and fail with display-not-found when there is none.
            default_window()->show(false);
            break;
        case MSG_init:
            read_init(object);
            break;
        case MSG_check:
        case MSG_delete:
            message.name = require<std::string>(object, "name");
            break;
        default:
            break;
        }
        if (quilt && !quilt->is_null())
            quilt_step(object, *quilt);
        // Must follow quilt_step, which sets the source tested here as well as the name, the
        // settings and the deferred show that image_step uses. A show from the cache skips this,
        // since its picture is already in the window.
        if (message.command == MSG_cache || message.source == MSG_source_bindata)
            image_step();
        // Transitions share the image just loaded, so they come last; for a show from the cache
        // there is no image and they are not read.
        if (object.is_object() && message.image) {
            if (const auto* transitions = member(object, "transitions"); transitions && !transitions->is_null()) {
                AddJSONTransition(message.transitions, message.image, *transitions, "corner_x", TransitionCornerX);
                AddJSONTransition(message.transitions, message.image, *transitions, "corner_y", TransitionCornerY);
                AddJSONTransition(message.transitions, message.image, *transitions, "alpha", TransitionAlpha);
                AddJSONTransition(message.transitions, message.image, *transitions, "offset", TransitionOffset);
                AddJSONTransition(message.transitions, message.image, *transitions, "zoom", TransitionZoom);
            }
        }
    }

    static const Json& require_map(const Json& object, const char* key)
    {
        const auto* found = member(object, key);
        if (!found || !found->is_object())
            throw ProtocolError{MSG_error_bad_command};
        return *found;
    }

    void read_command(const Json& cmd)
    {
        // Room for the command and an optional "debug". With two members one must be "debug", so
        // at most one command name is left and the order of the search below does not matter.
        if (cmd.size() > 2)
            throw ProtocolError{MSG_error_bad_command};
        if (cmd.size() == 2) {
            const auto* debug = member(cmd, "debug");
            if (!debug)
                throw ProtocolError{MSG_error_bad_command};
            message.debug = legacy_cbor::convert<bool>(*debug);
        }
        for (int index = 0; index < MSG_no_command; ++index) {
            if (cmd.contains(command_type_strings[index])) {
                message.command = static_cast<MSG_command_type>(index);
                return;
            }
        }
        throw ProtocolError{MSG_error_bad_command};
    }

    void read_init(const Json& object)
    {
        auto& client = *message.client;
        // An init is accepted only while the client's first_message is set; the test comes before
        // anything of the client is changed.
        if (!client.first_message)
            throw ProtocolError{MSG_error_init_too_late};
        client.initialised = true;
        client.appid = read(object, "appid", client.appid);
        client.debug = read(object, "debug", client.debug);
        client.greedy = read(object, "greedy", client.greedy);
        message.init_show = read(object, "show", true);
        // The codes are 0 for wipe, 1 for hide and 2 for none. An absent or unknown text means
        // hide when the window is to be shown; with "show" false it leaves the client's value
        // alone.
        const std::string onclose = read<std::string>(object, "onclose", "");
        if (onclose == "wipe")
            client.onclose = 0;
        else if (onclose == "none")
            client.onclose = 2;
        else if (onclose == "hide" || message.init_show)
            client.onclose = 1;
    }

    // The first pass handles the command's own source, the second, run when "show" is true, the
    // quilt's name. For a show of "bindata" with "show" true, pass one defers showing "bindata"
    // and pass two replaces that with the quilt's name, so one deferred show remains. A cached
    // source is shown at once, in both passes.
    void quilt_step(const Json& object, const Json& quilt)
    {
        const int passes = message.show ? 2 : 1;
        for (int pass = 1; pass <= passes; ++pass) {
            std::string show_text;
            if (pass == 1 && message.command == MSG_cache) {
                message.name = require<std::string>(quilt, "name");
                continue; // a cache pass shows nothing
            }
            if (pass == 1) {
                show_text = require<std::string>(object, "source");
                // Kept in the message because the second pass branches on it too.
                message.source = source_of(show_text);
            } else {
                show_text = require<std::string>(quilt, "name");
            }
            if (message.source == MSG_source_cache) {
                message.name = require<std::string>(quilt, "name");
                show_by_name(message.name);
            } else {
                // The picture is not in the window until image_step queues it, and showing a name
                // the window lacks does nothing, so the show has to wait. The text is captured by
                // value because it ends with this pass.
                message.deferred_show = [show_text] { show_by_name(show_text); };
            }
        }
        read<std::string>(quilt, "type", "image"); // read for its type only
        if (const auto* settings = member(quilt, "settings"); settings && !settings->is_null())
            message.quilt_settings = std::make_shared<QuiltSettings>(read_quilt_settings(*settings));
    }

    static MSG_source source_of(const std::string& text)
    {
        for (int index = 0; index < MSG_no_source; ++index)
            if (text == command_source_strings[index])
                return static_cast<MSG_source>(index);
        throw ProtocolError{MSG_error_bad_command};
    }

    void image_step()
    {
        // The picture sits beside "cmd" at the top of the request, not inside the command.
        const auto* bin = member(root, "bin");
        if (!bin)
            throw ProtocolError{MSG_error_bad_command};
        if (!bin->is_binary())
            throw ProtocolError{MSG_error_bad_command};
        // Refers to the tree's own bytes, so the picture is not copied before it is loaded.
        const Bytes& bytes = bin->get_binary();
        message.image = Image::LoadImage(FILE_IMAGE_UNKNOWN, bytes.data(), bytes.size(), false);
        if (!message.image)
            throw ProtocolError{MSG_error_bad_image};
        // Negative counts become 0 first, as -1 cast to unsigned would be 4294967295. The sign of
        // the aspect is dropped.
        if (const auto& q = message.quilt_settings)
            message.image->SetQuiltSettings(static_cast<unsigned>(std::max(q->columns, 0)),
                                            static_cast<unsigned>(std::max(q->rows, 0)), std::fabs(q->aspect));
        // Looked up after loading, so a picture that cannot be read is reported as bad-image even
        // when there is no display.
        const auto window = default_window();
        std::shared_ptr<IFrameSourceEventSink> sink;
        window->event_sink(sink);
        std::shared_ptr<IPlaylist> playlist;
        std::shared_ptr<IFrameSource> still;
        if (IPlaylist::instance(PlaylistType_Playlist, sink, playlist) != Completion ||
            StillFrameSource::instance(message.image, still) != Completion)
            throw std::runtime_error("the image's playlist could not be made");
        // The window gets a looping playlist of one still as its source, not the still itself.
        playlist->push_back(still);
        playlist->set_loop(true);
        // A direct show uses the fixed name "bindata", the same text quilt_step deferred, so each
        // one replaces the picture before it. Cached pictures keep their own names and stay side
        // by side until the budget evicts them.
        legacy_image_cache().queue(window,
                                   message.command == MSG_cache ? utf8_to_wide_lossy(message.name) : L"bindata",
                                   playlist, message.image->ByteSize());
        // Runs now that the picture is queued; it may throw display-not-found like any other
        // window step.
        if (message.deferred_show)
            message.deferred_show();
    }
};

// Decoding failures do not leave the constructor: callers learn of them from `error`. The client
// pointer is filled in when none is given, because read_init dereferences it without a test.
Message::Message(const unsigned char* bytes, unsigned long length, nng_sockaddr address_in,
                 std::shared_ptr<NNGClient> client_in)
    : client(client_in ? std::move(client_in) : std::make_shared<NNGClient>()), address(address_in)
{
    Json root;
    if (!bytes || !legacy_cbor::decode(bytes, length, root)) {
        Invalidate(MSG_error_bad_cbor);
        return;
    }
    try {
        Decoder{*this, root}.run();
    } catch (const ProtocolError& failure) {
        // The code indexes the table of names below, so one outside 0 to 7 is turned into
        // bad-command first.
        const int code = failure.code >= 0 && failure.code < 8 ? failure.code : MSG_error_bad_command;
        spdlog::debug("Message parse threw user exception: {}", error_type_strings[code]);
        Invalidate(static_cast<MSG_error>(code));
    } catch (const std::exception& failure) {
        spdlog::debug("Message parse threw exception: {}", failure.what());
        Invalidate(MSG_error_bad_command);
    } catch (...) {
        spdlog::debug("Message parse threw exception: unknown");
        Invalidate(MSG_error_bad_command);
    }
}

// Clearing the command keeps a caller from acting on a request that failed halfway. The other
// members keep what was decoded before the failure, so they mean nothing once an error is set.
void Message::Invalidate(MSG_error error_in)
{
    error = error_in;
    command = MSG_no_command;
}
