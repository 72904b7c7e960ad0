#pragma once
// The legacy channel's request record: decoding a request performs its command's effects on
// the default display window at once; the reply is built from it later (Response).
// Thread: made on a server's receive thread, then handed to the IPC poller; one thread at a
// time, no lock of its own. The client record is shared by a connection's messages and is
// touched only under the server's message lock or by the thread holding the message.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nng/nng.h>

class Image;

enum MSG_error : int {
    MSG_error_none = 0,
    MSG_error_bad_cbor = 1,
    MSG_error_bad_command = 2,
    MSG_error_bad_image = 3,
    MSG_error_display_not_found = 4,
    MSG_error_cache_miss = 5,
    MSG_error_init_too_late = 6,
    MSG_error_not_allowed = 7,
};
extern const char* const error_type_strings[8];

// Indexes into command_type_strings; the table's size means no command.
enum MSG_command_type : int {
    MSG_show = 0, MSG_cache, MSG_hide, MSG_wipe, MSG_info, MSG_init, MSG_check, MSG_delete, MSG_optout,
    MSG_no_command,
};
extern const char* const command_type_strings[MSG_no_command];

enum MSG_source : int { MSG_source_bindata = 0, MSG_source_cache, MSG_no_source };
extern const char* const command_source_strings[MSG_no_source];

// One connection (pipe) of a legacy client.
struct NNGClient {
    std::string appid;
    bool greedy = false;
    int onclose = 2; // 0 wipe, 1 hide, 2 none
    bool first_message = true;
    bool initialised = false;
    bool debug = false; // every reply then carries "errmsg"
};

// The "settings" of a request's quilt. Only columns, rows and aspect are used; the rest are
// kept as the client sent them.
struct QuiltSettings {
    int columns = 1;
    int rows = 1;
    int view_total = -1;
    float aspect = -1.0f;
    bool overscan = false;
    bool invert = false;
    float zoom = 1.0f;
    float corner_x = 0.0f;
    float corner_y = 0.0f;
    bool alpha = false;
    bool black_is_transparent = false;
    float focus_offset = 0.0f;
    bool toein = false;
    float toein_fov = 0.0f;
    std::string toein_bgcolor = "000000";
    float toein_vertical = 0.0f;
    float toein_viewcone = 0.0f;
};

enum TransitionType : int { TransitionAlpha = 0, TransitionCornerX, TransitionCornerY, TransitionOffset, TransitionZoom };
enum EasingType : int { EasingLinear = 0, EasingOutQuint = 1 };

// An animated parameter change; kept with the message, read by nothing else.
struct Transition {
    std::shared_ptr<Image> image;
    TransitionType type = TransitionAlpha;
    float from = 1.0f;
    float to = 0.0f;
    double start = 0.0;
    float end = 0.0f;
    bool flag = false;
    EasingType easing = EasingLinear;
};

Transition TransitionStartingNow(TransitionType type, std::shared_ptr<Image> image, float from, float to,
                                 float duration, EasingType easing);
// "outQuint" is 1; every other text 0.
EasingType EasingTypeForString(const std::string& text);

struct MSG_command {
    MSG_command_type command = MSG_no_command;
    MSG_source source = MSG_no_source;
    std::shared_ptr<Image> image;
    std::shared_ptr<QuiltSettings> quilt_settings;
    std::string name;
    bool init_show = true;
    bool show = false;
    std::vector<Transition> transitions;
    std::function<void()> deferred_show;
};

class Message : public MSG_command {
public:
    // Decodes the request and performs its effects; never throws: a bad request becomes the
    // message's error. Effects done before a failure stay.
    Message(const unsigned char* bytes, unsigned long length, nng_sockaddr address, std::shared_ptr<NNGClient> client);

    void Invalidate(MSG_error error);

    std::shared_ptr<NNGClient> client;
    MSG_error error = MSG_error_none;
    bool debug = false;
    nng_sockaddr address{};

private:
    struct Decoder;
};
