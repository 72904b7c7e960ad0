// The legacy CBOR records: reply bytes, the error table, and what each command does to the
// default window.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "HostileIcon.h"
#include "ServerFakes.h"
#include "gpu/Image.h"
#include "displays/DeviceTables.h"
#include "servers/Message.h"
#include "servers/Response.h"

using namespace servertest;

namespace {

// Takes the head as ints so that bytes above 0x7f can be written as plain literals, then appends
// the text unchanged. It adds no length of its own; the caller's head has to announce it.
std::vector<unsigned char> text_bytes(std::initializer_list<int> head, const std::string& text = "")
{
    std::vector<unsigned char> out;
    for (int b : head)
        out.push_back(static_cast<unsigned char>(b));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The bytes of a CBOR text item shorter than 24 bytes.
std::vector<unsigned char> text_item(const std::string& text)
{
    // The upper three bits, 0x60, mark a text item and the lower five hold its length: "error"
    // becomes 0x65 and its five letters. From 24 on those low bits mean that a separate length
    // follows, which this does not write.
    return text_bytes({0x60 + static_cast<int>(text.size())}, text);
}

// Joins encoded items in order. It writes no map or array head, so the first part has to carry one
// with the right count.
std::vector<unsigned char> concat(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Building a Message decodes the request and carries out its command, so a test can look at the
// error, the client and the fake window straight afterwards. The reply is made separately, from
// the finished message.
class LegacyMessageTest : public RootTest {
protected:
    // The default argument is evaluated on each call, so a message sent without a client gets a
    // new one and no state carries over from an earlier message. Tests of state that lasts between
    // messages pass their own client.
    std::shared_ptr<Message> message(const std::vector<unsigned char>& bytes,
                                     std::shared_ptr<NNGClient> client = std::make_shared<NNGClient>())
    {
        return std::make_shared<Message>(bytes.data(), bytes.size(), nng_sockaddr{}, client);
    }
    std::shared_ptr<Message> message(const OJson& request,
                                     std::shared_ptr<NNGClient> client = std::make_shared<NNGClient>())
    {
        return message(cbor(request), client);
    }
    // Response gets the message's own error code, so the bytes are the reply to exactly this
    // request.
    static std::vector<unsigned char> reply(const std::shared_ptr<Message>& m) { return Response(m->error, m).getView(); }
    static OJson decoded_reply(const std::shared_ptr<Message>& m) { return OJson::from_cbor(reply(m)); }

    // The picture goes in "bin" at the root, next to "cmd" and not inside it. Without a second
    // argument "quilt" is still present, as an empty object, which is not the same as leaving it
    // out.
    static OJson show_bindata(std::vector<std::uint8_t> bin, OJson quilt = OJson::object())
    {
        return OJson{{"cmd", {{"show", {{"source", "bindata"}, {"quilt", quilt}}}}}, {"bin", OJson::binary(bin)}};
    }
};

TEST_F(LegacyMessageTest, RepliesHaveTheirGoldenBytes)
{
    // 0xff is CBOR's break code, which cannot start an item, so decoding fails at the first byte.
    const auto not_cbor = message(std::vector<unsigned char>{0xff, 0x00});
    EXPECT_EQ(not_cbor->error, MSG_error_bad_cbor);
    // 0xa1 opens a map of one pair, and 0x01 is the error code as a small integer.
    EXPECT_EQ(reply(not_cbor), concat({text_bytes({0xa1}), text_item("error"), text_bytes({0x01})}));

    const auto optout = message(OJson{{"cmd", {{"optout", nullptr}}}});
    // 0xa2 opens a map of two pairs, 0x00 is the error code for success and 0xf4 is false.
    EXPECT_EQ(reply(optout), concat({text_bytes({0xa2}), text_item("error"), text_bytes({0x00}), text_item("optout"),
                                     text_bytes({0xf4})}));
}

TEST_F(LegacyMessageTest, InfoWithDebugAndNoMakerDisplayListsNoDevices)
{
    // The fixture has already installed its own displays; they have to be taken down before others
    // are put in their place.
    TearDown();
    install({Display{.maker = false}});
    const auto info = message(OJson{{"cmd", {{"info", OJson::object()}, {"debug", true}}}});
    // 0xa4 announces four pairs and 0x80 is the empty device array. "errmsg" is there because the
    // request sets debug. The bytes fix the order of the keys too, so "errmsg" has to come before
    // "error".
    EXPECT_EQ(reply(info), concat({text_bytes({0xa4}), text_item("devices"), text_bytes({0x80}), text_item("errmsg"),
                                   text_item("none"), text_item("error"), text_bytes({0x00}), text_item("version"),
                                   text_item("2.4.10")}));
}

TEST_F(LegacyMessageTest, InfoDescribesEachMakerDisplay)
{
    TearDown();
    // The first display is not a maker display and gets no record, yet it still counts in the
    // numbering: the one record below has index 1, not 0.
    install({Display{.name = "desk", .maker = false, .rect = {0, 0, 1080, 1920}}, Display{}});
    const auto devices = decoded_reply(message(OJson{{"cmd", {{"info", nullptr}}}}))["devices"];
    ASSERT_EQ(devices.size(), 1u);
    const auto& record = devices[0];
    // The keys are collected in the order of the reply, so the comparison checks their order as
    // well as their names.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"calibration", "defaultQuilt", "hardwareVersion", "hwid", "index",
                                              "state", "windowCoords"}));
    // Both sides are parsed into nlohmann::json, which keeps object members sorted by name, so a
    // different member order does not count as a difference.
    EXPECT_EQ(nlohmann::json::parse(record["calibration"].dump()), nlohmann::json::parse(kCalibrationJson));
    EXPECT_EQ(record["calibration"]["subpixelCells"].size(), 2u);
    EXPECT_EQ(record["defaultQuilt"], OJson::parse(QVTDefaultQuiltSettings[pellin]));
    EXPECT_EQ(record["hardwareVersion"], QVTHWVersionNames[pellin]);
    EXPECT_EQ(record["hwid"], "LKG-P");
    EXPECT_EQ(record["index"], 1);
    EXPECT_EQ(record["state"], "ok");
    EXPECT_EQ(record["windowCoords"], OJson::array({1920, 0}));

    TearDown();
    // A display without a calibration still gets its record, with an empty text where the object
    // would be. The request is "init" this time, whose reply lists the devices as well.
    install({Display{.calibrated = false}});
    EXPECT_EQ(decoded_reply(message(OJson{{"cmd", {{"init", nullptr}}}}))["devices"][0]["calibration"], "");
}

// The request is a function, so its bytes are made only when its case runs, and `what` names the
// case in a failure message.
struct ErrorCase {
    const char* what;
    std::function<std::vector<unsigned char>()> request;
    MSG_error error;
};

TEST_F(LegacyMessageTest, BadRequestsGetTheirErrorAndNoCommand)
{
    // Keeps the JSON by value in the returned function, since the argument is gone by the time the
    // case runs.
    auto req = [](OJson j) { return [j] { return cbor(j); }; };
    // The bytes are written by hand: `depth` heads of a one-element array, then a 0 as the
    // innermost element. nested(2) gives 81 81 00, which is [[0]].
    auto nested = [](size_t depth) {
        return [depth] {
            std::vector<unsigned char> bytes(depth, 0x81); // arrays of one element
            bytes.push_back(0x00);
            return bytes;
        };
    };
    const auto bin = OJson::binary({1, 2, 3});
    // A request holds one command, with "debug" as the one member allowed beside it: "debug" alone
    // has no command, and two commands are refused with or without it. Wrong types and values give
    // a bad command, whereas a picture that cannot be read has an error of its own. 1e12 is a
    // valid number but too large for a 32-bit int.
    const std::vector<ErrorCase> cases = {
        {"empty cmd", req({{"cmd", OJson::object()}}), MSG_error_bad_command},
        {"only debug", req({{"cmd", {{"debug", true}}}}), MSG_error_bad_command},
        {"show and hide", req({{"cmd", {{"show", nullptr}, {"hide", nullptr}}}}), MSG_error_bad_command},
        {"three members", req({{"cmd", {{"show", nullptr}, {"hide", nullptr}, {"debug", true}}}}),
         MSG_error_bad_command},
        {"check without name", req({{"cmd", {{"check", OJson::object()}}}}), MSG_error_bad_command},
        {"command object not a map", req({{"cmd", {{"check", 3}}}}), MSG_error_bad_command},
        {"root not a map", req(OJson::array({1})), MSG_error_bad_command},
        {"no cmd", req({{"bin", bin}}), MSG_error_bad_command},
        {"unknown source", req({{"cmd", {{"show", {{"source", "disk"}, {"quilt", {{"name", "a"}}}}}}}}),
         MSG_error_bad_command},
        {"bad image", req({{"cmd", {{"show", {{"source", "bindata"}, {"quilt", {{"name", "a"}}}}}}}, {"bin", bin}}),
         MSG_error_bad_image},
        // One wrong type per row of the type table.
        {"int from bool", req({{"cmd", {{"cache", {{"quilt", {{"name", "a"}, {"settings", {{"vx", true}}}}}}}}}}),
         MSG_error_bad_command},
        {"int from NaN",
         req({{"cmd", {{"cache", {{"quilt", {{"name", "a"}, {"settings", {{"vx", std::nan("")}}}}}}}}}}),
         MSG_error_bad_command},
        {"int out of range", req({{"cmd", {{"cache", {{"quilt", {{"name", "a"}, {"settings", {{"vy", 1e12}}}}}}}}}}),
         MSG_error_bad_command},
        {"float from bool",
         req({{"cmd", {{"cache", {{"quilt", {{"name", "a"}, {"settings", {{"aspect", false}}}}}}}}}}),
         MSG_error_bad_command},
        {"bool from int", req({{"cmd", {{"show", {{"show", 1}}}}}}), MSG_error_bad_command},
        {"debug from text", req({{"cmd", {{"info", nullptr}, {"debug", "yes"}}}}), MSG_error_bad_command},
        {"text from int", req({{"cmd", {{"check", {{"name", 7}}}}}}), MSG_error_bad_command},
        {"bytes from text", req({{"cmd", {{"cache", nullptr}}}, {"bin", "png"}}), MSG_error_bad_command},
        {"map from array", req({{"cmd", OJson::array({"info"})}}), MSG_error_bad_command},
        {"deeply nested", nested(100000), MSG_error_bad_cbor},
        {"just too deep", nested(33), MSG_error_bad_cbor},
        {"trailing bytes",
         [] {
             // The request itself is valid. It is refused because one byte is left over after the
             // root item.
             auto bytes = cbor({{"cmd", {{"info", nullptr}}}});
             bytes.push_back(0x00);
             return bytes;
         },
         MSG_error_bad_cbor},
        {"truncated", [] { auto b = cbor({{"cmd", {{"info", nullptr}}}}); b.pop_back(); return b; }, MSG_error_bad_cbor},
    };
    for (const auto& c : cases) {
        const auto m = message(c.request());
        EXPECT_EQ(m->error, c.error) << c.what;
        // The command must read as none even where the request named a real one, such as "check"
        // or "cache".
        EXPECT_EQ(m->command, MSG_no_command) << c.what;
        // The rows that set debug to true get no "errmsg" either: a refused request is answered
        // with its error alone.
        EXPECT_EQ(decoded_reply(m).size(), 1u) << c.what << ": only \"error\"";
    }
    EXPECT_TRUE(window->shown().empty() && window->queued().empty()) << "a bad image leaves the window untouched";
    // The first call makes the generator and the second the bytes. 31 arrays decode and then fail
    // because the root is no map, while 33 in the table above are already refused by the decoder.
    EXPECT_EQ(message(nested(31)())->error, MSG_error_bad_command) << "within the depth it decodes (a bad root)";
}

TEST_F(LegacyMessageTest, TextsThatAreNotUtf8AreBadCborWhereverTheyAre)
{
    // The places cover keys as well as values, and texts that no command looks at. The check
    // therefore has to go through the whole request, not just the members a command reads.
    struct Place {
        std::string what;
        std::function<OJson(const std::string&)> request; // the request with `text` in one place
    };
    const std::vector<Place> places = {
        {"a check name", [](const std::string& t) { return OJson{{"cmd", {{"check", {{"name", t}}}}}}; }},
        {"a command key", [](const std::string& t) { return OJson{{"cmd", {{t, nullptr}}}}; }},
        {"an init appid", [](const std::string& t) { return OJson{{"cmd", {{"init", {{"appid", t}}}}}}; }},
        {"a key no command reads", [](const std::string& t) { return OJson{{"cmd", {{"info", {{t, 1}}}}}}; }},
        {"a value no command reads", [](const std::string& t) { return OJson{{"cmd", {{"info", nullptr}}}, {"x", t}}; }},
        {"a text inside an array", [](const std::string& t) {
             return OJson{{"cmd", {{"info", nullptr}}}, {"x", OJson::array({1, t})}};
         }},
    };
    // Each text breaks UTF-8 in another way. c3 announces a second byte that never comes, c0 af
    // spends two bytes on a slash that needs one, ed a0 80 would be U+D800, and f4 90 80 80 would
    // be U+110000, one past the last code point.
    const std::pair<const char*, std::string> texts[] = {
        {"a lone continuation byte", "a\x80"},     {"a cut-off sequence", "caf\xc3"},
        {"an overlong slash", "\xc0\xaf"},        {"a surrogate", "\xed\xa0\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80"}, {"a Latin-1 byte", "caf\xe9"},
    };
    for (const auto& place : places) {
        for (const auto& [name, text] : texts) {
            const auto m = message(place.request(text));
            EXPECT_EQ(m->error, MSG_error_bad_cbor) << place.what << ", " << name;
            EXPECT_EQ(m->command, MSG_no_command) << place.what << ", " << name;
        }
        // The text holds a two-byte and a four-byte character. The check is just that the error is
        // not bad CBOR, since a valid text can still fail for another reason, such as a command
        // key that names no command.
        EXPECT_NE(message(place.request("caf\xc3\xa9 \xf0\x9f\x99\x82"))->error, MSG_error_bad_cbor)
            << place.what << ": real UTF-8 decodes";
    }
    EXPECT_TRUE(window->shown().empty() && window->queued().empty());
}

TEST_F(LegacyMessageTest, TagsAreIgnoredAndNumbersConvertByTheTable)
{
    // Tags 6 and 32 around the command object (the decoder refuses tags 0 to 5).
    auto bytes = concat({text_bytes({0xa1}), text_item("cmd"), text_bytes({0xa1}), text_item("info"),
                         text_bytes({0xc6, 0xd8, 0x20, 0xf6})});
    // The value of "info" is null (0xf6) behind two tags: 0xc6 is tag 6, and 0xd8 0x20 is tag 32
    // with its number in a byte of its own. The reader has to pass through both to reach the null.
    EXPECT_EQ(message(bytes)->error, MSG_error_none);

    // 5.9 becomes 5 and is not rounded to 6, while the integer 9 is taken as it is.
    const auto m = message(show_bindata(png_bytes(), {{"name", "q"}, {"settings", {{"vx", 5.9}, {"vy", 9}}}}));
    ASSERT_EQ(m->error, MSG_error_none);
    // The image is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(m->image);
    EXPECT_EQ(m->image->Columns(), 5u) << "a float is truncated";
    EXPECT_EQ(m->image->Rows(), 9u);
    EXPECT_FLOAT_EQ(m->image->Aspect(), 1.0f) << "no aspect: |-1|";
    // The sign is lost on the way to the image and kept in the settings: -0.75 gives an image
    // aspect of 0.75, while quilt_settings still says -0.75.
    const auto negative = message(show_bindata(png_bytes(), {{"name", "q"}, {"settings", {{"aspect", -0.75}}}}));
    ASSERT_TRUE(negative->image);
    EXPECT_FLOAT_EQ(negative->image->Aspect(), 0.75f);
    EXPECT_FLOAT_EQ(negative->quilt_settings->aspect, -0.75f);
}

TEST_F(LegacyMessageTest, InitTakesTheClientOnlyAsTheFirstMessage)
{
    // The same client is used for both messages, because what is tested is the state it carries
    // from one to the next.
    auto client = std::make_shared<NNGClient>();
    const auto first = message(OJson{{"cmd", {{"init", {{"appid", "app"}, {"debug", true}, {"show", false}}}}}}, client);
    EXPECT_EQ(first->error, MSG_error_none);
    EXPECT_EQ(client->appid, "app");
    EXPECT_TRUE(client->initialised);
    EXPECT_EQ(client->onclose, 2) << "no onclose and show false: unchanged";
    // This request has "debug" inside the init object, not beside the command. The flag is kept on
    // the client, and the reply takes it from there.
    EXPECT_EQ(decoded_reply(first)["errmsg"], "none") << "the client's debug flag asks for errmsg";

    client->first_message = false; // what the server does for a second message
    const auto again = message(OJson{{"cmd", {{"init", {{"appid", "other"}, {"onclose", "wipe"}}}}}}, client);
    // A late init is refused as a whole: neither the new appid nor the new onclose reaches the
    // client.
    EXPECT_EQ(again->error, MSG_error_init_too_late);
    EXPECT_EQ(client->appid, "app");
    EXPECT_EQ(client->onclose, 2);

    // The codes are 0 for wipe, 1 for hide and 2 for none. Without an onclose the default becomes
    // 1, unless show is false, which leaves the client's initial 2. A known onclose wins over
    // show, so "hide" with show false still gives 1. An unknown word with show false changes
    // nothing.
    const std::vector<std::pair<OJson, int>> onclose = {
        {{{"onclose", "wipe"}}, 0}, {{{"onclose", "none"}}, 2}, {{{"onclose", "hide"}, {"show", false}}, 1},
        {OJson::object(), 1}, {{{"onclose", "other"}, {"show", false}}, 2}};
    for (const auto& [object, expected] : onclose) {
        // Init is taken only as a client's first message, so each row needs a client of its own.
        auto fresh = std::make_shared<NNGClient>();
        message(OJson{{"cmd", {{"init", object}}}}, fresh);
        EXPECT_EQ(fresh->onclose, expected) << object.dump();
    }
}

TEST_F(LegacyMessageTest, HideAndWipeBothHide)
{
    for (const char* command : {"hide", "wipe"}) {
        // Shown again on each round; otherwise the window would still be hidden from "hide" and
        // "wipe" would pass without doing anything.
        window->show(true);
        // The value 0 is no map, yet these two commands accept it, unlike "check", which answers a
        // number with a bad command.
        const auto m = message(OJson{{"cmd", {{command, 0}}}});
        EXPECT_EQ(m->error, MSG_error_none) << command;
        EXPECT_FALSE(window->showing()) << command;
    }
}

TEST_F(LegacyMessageTest, CacheQueuesWithoutShowingAndShowByCacheShowsIt)
{
    // Caching hands the picture to the window under the quilt's name but neither shows it nor
    // brings up the window.
    const auto cached = message(OJson{{"cmd", {{"cache", {{"quilt", {{"name", "a"}}}}}}}, {"bin", OJson::binary(png_bytes())}});
    EXPECT_EQ(cached->error, MSG_error_none);
    EXPECT_EQ(window->queued(), std::vector<std::wstring>{L"a"});
    EXPECT_TRUE(window->shown().empty());
    EXPECT_TRUE(window->shows().empty());

    // The name alone leads back to the picture queued above, so the request carries no bytes.
    const auto shown = message(OJson{{"cmd", {{"show", {{"source", "cache"}, {"quilt", {{"name", "a"}}}}}}}});
    EXPECT_EQ(shown->error, MSG_error_none) << "no \"bin\" is needed";
    EXPECT_EQ(window->shown(), std::vector<std::wstring>{L"a"});
    EXPECT_EQ(window->shows(), std::vector<bool>{true});
    EXPECT_TRUE(window->active());

    // A name that was never queued is not reported to the client; the reply is a plain success.
    const auto unknown = message(OJson{{"cmd", {{"show", {{"source", "cache"}, {"quilt", {{"name", "zz"}}}}}}}});
    EXPECT_EQ(unknown->error, MSG_error_none) << "an unknown name still shows the window";
}

// Only the still formats are decoded; an icon, a wrapped PNG or a layered file is a bad image.
TEST_F(LegacyMessageTest, CachedImagesOfTheStillFormatsAreTakenAndEveryOtherKindRefused)
{
    // Encodes a small 8 by 4 test pattern in the format that the extension names and copies the
    // bytes out of the shared buffer. The check is EXPECT, not ASSERT, because a fatal assertion
    // cannot be used in a function that returns a value.
    const auto saved = [](const char* extension) {
        std::shared_ptr<unsigned char> buffer;
        size_t length = 0;
        const auto bars = Image::CreatePattern(IMAGE_PATTERN_COLOR_BARS, 8, 4);
        EXPECT_EQ(bars->SaveImage(extension, buffer, length), Completion);
        return std::vector<std::uint8_t>(buffer.get(), buffer.get() + length);
    };
    const auto raw = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    const std::string icon = testsupport::overflowing_icon();
    // The picture contains NUL bytes, so the length of 35 is given explicitly; without it the
    // string would end at the first one, after "GIF89a" and one more byte.
    const std::string one_pixel_gif(
        "GIF89a\1\0\1\0\x80\0\0\xff\xff\xff\0\0\0,\0\0\0\0\1\0\1\0\0\2\2\x44\1\0;", 35);
    // The first five samples are real pictures. The others are an icon, two that have little more
    // than the signature of a refused format, and a plain text.
    const std::pair<std::vector<std::uint8_t>, int> cases[] = {
        {saved("png"), MSG_error_none},
        {saved("jpg"), MSG_error_none},
        {saved("bmp"), MSG_error_none},
        {saved("tga"), MSG_error_none},
        {raw(one_pixel_gif), MSG_error_none},
        {raw(icon), MSG_error_bad_image},
        {raw(std::string("\x8aMNG\r\n\x1a\n", 8) + std::string(40, '\0')), MSG_error_bad_image},
        {raw("8BPS" + std::string(40, '\1')), MSG_error_bad_image},
        {raw("just some text, long enough to be looked at"), MSG_error_bad_image},
    };
    size_t taken = 0;
    for (const auto& [bin, error] : cases) {
        // The first four bytes name the sample in a failure message. Each sample is longer than
        // that, which the iterator arithmetic relies on.
        SCOPED_TRACE(std::string(bin.begin(), bin.begin() + 4));
        const auto cached =
            message(OJson{{"cmd", {{"cache", {{"quilt", {{"name", "a"}}}}}}}, {"bin", OJson::binary(bin)}});
        EXPECT_EQ(cached->error, error);
        // Adds 1 for a sample that should be accepted and 0 otherwise, so the total ends at 5.
        taken += error == MSG_error_none;
    }
    // The samples share the name "a", but the fake window records each queueing, so its list is as
    // long as the number accepted. A refused sample must not have added an entry.
    EXPECT_EQ(window->queued().size(), taken);
}

TEST_F(LegacyMessageTest, ShowBindataQueuesAndShowsAndShowTrueShowsTheQuiltName)
{
    EXPECT_EQ(message(show_bindata(png_bytes(), {{"name", "q"}}))->error, MSG_error_none);
    // The picture is queued and shown under the fixed name "bindata"; the quilt's own name "q" is
    // not used here.
    EXPECT_EQ(window->queued(), std::vector<std::wstring>{L"bindata"});
    EXPECT_EQ(window->shown(), std::vector<std::wstring>{L"bindata"});
    EXPECT_TRUE(window->showing());

    auto request = show_bindata(png_bytes(), {{"name", "q"}});
    // The first "show" is the command and the second is a flag inside it. With the flag set the
    // picture is still queued as "bindata", but the name shown is the quilt's "q". Two messages
    // give two shown entries, so the second message shows once, not twice.
    request["cmd"]["show"]["show"] = true;
    EXPECT_EQ(message(request)->error, MSG_error_none);
    EXPECT_EQ(window->queued(), (std::vector<std::wstring>{L"bindata", L"bindata"}));
    EXPECT_EQ(window->shown(), (std::vector<std::wstring>{L"bindata", L"q"})) << "the second pass replaced the show";
}

TEST_F(LegacyMessageTest, WithoutQuiltShowDoesNothingAndCacheQueuesUnderTheEmptyName)
{
    // The request has neither a quilt nor a "bin", and still it is a success that leaves the
    // window alone.
    EXPECT_EQ(message(OJson{{"cmd", {{"show", {{"source", "bindata"}}}}}})->error, MSG_error_none);
    EXPECT_TRUE(window->untouched());
    // Null stands for a command without members. The picture is decoded and queued all the same,
    // with an empty name in place of the missing one.
    EXPECT_EQ(message(OJson{{"cmd", {{"cache", nullptr}}}, {"bin", OJson::binary(png_bytes())}})->error,
              MSG_error_none);
    EXPECT_EQ(window->queued(), std::vector<std::wstring>{L""});
}

TEST_F(LegacyMessageTest, EffectsBeforeAFailureStay)
{
    // Queues "a" first, so that the failing request below has a picture to show.
    message(OJson{{"cmd", {{"cache", {{"quilt", {{"name", "a"}}}}}}}, {"bin", OJson::binary(png_bytes())}});
    // Hidden beforehand, so that a visible window at the end can only come from the failing
    // request.
    window->show(false);
    // The settings are read after the picture has been shown. The text "five" is no integer, so
    // the request fails, but the show that went before is not undone: a client that gets this
    // error may still see its picture change.
    const auto m = message(
        OJson{{"cmd", {{"show", {{"source", "cache"}, {"quilt", {{"name", "a"}, {"settings", {{"vx", "five"}}}}}}}}}});
    EXPECT_EQ(m->error, MSG_error_bad_command);
    EXPECT_EQ(window->shown(), std::vector<std::wstring>{L"a"});
    EXPECT_TRUE(window->showing());
}

TEST_F(LegacyMessageTest, WithoutAMakerDisplayWindowCommandsAnswerDisplayNotFound)
{
    TearDown();
    install({Display{.maker = false}});
    // Without a maker display the fixture has no window to begin with, so the check after the loop
    // can tell whether a command made one.
    ASSERT_FALSE(window);
    for (const auto& request :
         {OJson{{"cmd", {{"hide", nullptr}}}}, show_bindata(png_bytes(), {{"name", "q"}}),
          OJson{{"cmd", {{"show", {{"source", "cache"}, {"quilt", {{"name", "a"}}}}}}}}}) {
        EXPECT_EQ(message(request)->error, MSG_error_display_not_found) << request.dump();
    }
    EXPECT_FALSE(window) << "no window was made";
    // "optout" does not need a window, so it succeeds where the window commands fail.
    EXPECT_EQ(message(OJson{{"cmd", {{"optout", nullptr}}}})->error, MSG_error_none);
}

TEST_F(LegacyMessageTest, TransitionsAreReadForADecodedImage)
{
    auto request = show_bindata(png_bytes(), {{"name", "q"}});
    // "zoom" is written before "alpha" on purpose, to show that the order in the request does not
    // decide the order of the result. The empty object for "alpha" still counts as a transition
    // and is not skipped.
    request["cmd"]["show"]["transitions"] = {{"zoom", {{"to", 2.0}, {"ease", "outQuint"}}}, {"alpha", OJson::object()}};
    const auto m = message(request);
    ASSERT_EQ(m->error, MSG_error_none);
    // The elements are indexed below, so a wrong count has to stop the test first.
    ASSERT_EQ(m->transitions.size(), 2u);
    EXPECT_EQ(m->transitions[0].type, TransitionAlpha) << "in the fixed key order";
    EXPECT_EQ(m->transitions[1].type, TransitionZoom);
    EXPECT_EQ(m->transitions[1].easing, EasingOutQuint);
    EXPECT_FLOAT_EQ(m->transitions[1].to, 2.0f);
    // The end is a float of seconds since the epoch, so only roughly start + 1.
    EXPECT_NEAR(m->transitions[1].end, m->transitions[1].start + 1.0, 256.0);
}

} // namespace
