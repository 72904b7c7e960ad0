// The display queries through the atlas over scripted displays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "OrchestrationFakes.h"
#include "core/Helpers.h"
#include "displays/DeviceTables.h"
#include "orchestration/VerbAtlas.h"

using namespace orchtest;

namespace {

// Each test installs its own displays after SetUp and then asks through the atlas, so the system
// information must be set before run() is called.
class DisplayQueryVerbs : public RegistryTest {
protected:
    void SetUp() override { guid = enter(L"gallery")->GUID(); }
    VariantMap run(const std::wstring& verb, VariantMap in, Results expected = Completion)
    {
        VariantMap out;
        // The expected value is the call's own result. A verb that completes can still report a
        // failure in the reply's status, which the tests check separately.
        EXPECT_EQ(ClassFactory::instance_verb_atlas()->execute(verb, in, out), expected);
        return out;
    }
    VariantMap head_bag(int head)
    {
        VariantMap in;
        put_entry(in, L"orchestration", Variant(guid, L"orchestration"));
        put_entry(in, L"head_index", Variant(head, L"head_index"));
        return in;
    }
    // Adds the render rectangle to the head's keys. Its position is always 0, 0, and only the size
    // varies between tests.
    VariantMap shader_bag(int head, unsigned width, unsigned height)
    {
        VariantMap in = head_bag(head);
        put_entry(in, L"render_pos_x", Variant(0u, L"render_pos_x"));
        put_entry(in, L"render_pos_y", Variant(0u, L"render_pos_y"));
        put_entry(in, L"render_width", Variant(width, L"render_width"));
        put_entry(in, L"render_height", Variant(height, L"render_height"));
        return in;
    }
    static float float_at(const VariantMap& out, const wchar_t* key)
    {
        float value = 0;
        // The bytes are copied out because the payload is raw storage. Reading it through a float
        // pointer could break the alignment and aliasing rules.
        std::memcpy(&value, out.at(L"payload").variant_map.at(key).payload, sizeof value);
        return value;
    }
    // One maker display of the given version and calibration text, beside a desktop display.
    void install_maker(QVTHWVersion hw, const std::string& calibration_json = "")
    {
        // The rectangle is left, top, right, bottom: 2048 wide and 1536 high, placed directly
        // below the 1920 rows of the desktop display.
        ScriptedDisplay maker{"N", true, hw, RECT(0, 1920, 2048, 1920 + 1536)};
        if (!calibration_json.empty())
            maker.calibration = std::make_shared<Calibration>(calibration_json, "");
        // The order fixes the indexes: the desktop display is 0 and the maker display is 1.
        ClassFactory::set_system_information(
            scripted_system_information({{"Desk", false, thirdparty, RECT(0, 0, 1080, 1920)}, maker}));
    }
    std::wstring guid;
};

TEST_F(DisplayQueryVerbs, MissingKeysAndUnknownOrchestrations)
{
    install_maker(pellin);
    struct Case {
        const wchar_t* verb;
        VariantMap full;
    };
    const Case cases[] = {
        {L"available_output_devices", head_bag(0)},
        {L"get_camera_parameters", head_bag(0)},
        {L"generate_shader_parameters", shader_bag(0, 10, 10)},
    };
    for (const auto& c : cases) {
        for (const auto& [key, value] : c.full) {
            // Listing the devices does not depend on a head, so a bag without head_index is not an
            // error for this verb and the key is skipped.
            if (std::wstring(c.verb) == L"available_output_devices" && key == L"head_index")
                continue;
            VariantMap missing = c.full;
            missing.erase(key);
            EXPECT_TRUE(run(c.verb, missing, ErrorInParams).empty()) << wide_to_utf8_lossy(key);
        }
        VariantMap unknown = c.full;
        put_entry(unknown, L"orchestration", Variant(std::wstring(L"nobody"), L"orchestration"));
        const VariantMap out = run(c.verb, unknown);
        // The status alone. These queries do not send the unknown id back.
        ASSERT_EQ(out.size(), 1u) << "no id echo";
        EXPECT_EQ(out.at(L"status").wstring_value, L"UnknownOrchestration");
    }
}

TEST_F(DisplayQueryVerbs, CameraParametersOfTheModels)
{
    struct Case {
        QVTHWVersion hw;
        int head;
        float cone, vertical, horizontal;
    };
    // Each row gives the model, the head asked for and the three values expected. Head -1 has to
    // find the maker display at index 1, and the last row asks for the desktop display, which has
    // only zeros to offer.
    const Case cases[] = {
        {QVTHWVersion(4), 1, 58, 16.53f, 12.43f},   {QVTHWVersion(5), 1, 58, 18.4f, 32.13f},
        {QVTHWVersion(6), -1, 53, 17.18f, 30.06f},  {QVTHWVersion(11), 1, 58, 7.75f, 13.73f},
        {QVTHWVersion(15), 1, 53, 30.06f, 17.18f},  {QVTHWVersion(17), 1, 0, 0, 0},
        {QVTHWVersion(4), 0, 0, 0, 0}, // not the maker's: version 7
    };
    for (const auto& c : cases) {
        install_maker(c.hw);
        const VariantMap out = run(L"get_camera_parameters", head_bag(c.head));
        EXPECT_EQ(out.at(L"status").wstring_value, L"Completion");
        EXPECT_EQ(out.at(L"orchestration").wstring_value, guid);
        EXPECT_EQ(float_at(out, L"viewCone"), c.cone) << c.hw << " head " << c.head;
        EXPECT_EQ(float_at(out, L"vFOV"), c.vertical) << c.hw;
        EXPECT_EQ(float_at(out, L"hHOV"), c.horizontal) << c.hw;
        // The horizontal value goes out under hHOV, as read above, and must not appear under a
        // second key as well.
        EXPECT_EQ(out.at(L"payload").variant_map.count(L"hFOV"), 0u);
    }
    install_maker(pellin);
    const std::string text = json(run(L"get_camera_parameters", head_bag(-1)).at(L"payload"));
    // 16.53 has no exact float form. The JSON shows the stored float with all its digits, so the
    // text differs from the literal in the table above.
    EXPECT_NE(text.find("\"vFOV\":{\"name\":\"vFOV\",\"type\":\"FLOAT\",\"value\":16.530000686645508}"),
              std::string::npos)
        << text;
    // The reply repeats the head as it was asked for, -1, and not the index it was resolved to.
    EXPECT_NE(text.find("\"head_index\":{\"name\":\"head_index\",\"type\":\"INT\",\"value\":-1}"), std::string::npos);
}

// The expected values are rebuilt with the same steps and types, because the comparison is exact:
// grouping the products differently, or computing in double throughout, could change the last bit.
TEST_F(DisplayQueryVerbs, ShaderParametersFollowTheirOperationOrder)
{
    install_maker(pellin, "{\"pitch\":{\"value\":50},\"slope\":{\"value\":-7},\"center\":{\"value\":0.1},"
                          "\"screenW\":{\"value\":3840},\"screenH\":{\"value\":2160},\"invView\":{\"value\":1},"
                          "\"DPI\":{\"value\":283},\"viewCone\":{\"value\":40},\"flipSubp\":{\"value\":0},"
                          "\"flipImageX\":{\"value\":0},\"flipImageY\":{\"value\":0}}");
    const VariantMap out = run(L"generate_shader_parameters", shader_bag(-1, 3840, 2160));
    ASSERT_EQ(out.at(L"status").wstring_value, L"Completion");
    // With these inputs 2160 / (3840 * -7) = 2160 / -26880, about -0.0804.
    const float slope = 2160.0f / (3840.0f * -7.0f);
    // 50 * 3840 = 192000, and divided by 283 about 678.45. The cosine of atan(1 / -0.0804) is
    // about 0.0801, which brings the pitch to about 54.34, the value checked below.
    float p = 50.0f * 3840.0f;
    p = p / 283.0f;
    const float pitch = static_cast<float>(p * std::cos(std::atan(1.0 / slope)));
    EXPECT_EQ(float_at(out, L"processed_pitch"), pitch);
    // Applying the same formula to the slope undoes it: 2160 / (3840 * -0.0804) is about -7, the
    // value in the calibration, but only up to rounding. Hence the near comparison that follows.
    EXPECT_EQ(float_at(out, L"processed_slope"), 2160.0f / (3840.0f * slope));
    EXPECT_NEAR(float_at(out, L"processed_slope"), -7.0f, 1e-5);
    EXPECT_NEAR(float_at(out, L"processed_pitch"), 54.34f, 0.01f);

    // A width of 0 makes the pitch a product with 0. The slope divides by zero on the way and ends
    // as no finite number, which JSON cannot express, so it is written as null.
    const VariantMap zero = run(L"generate_shader_parameters", shader_bag(1, 0, 2160));
    EXPECT_EQ(float_at(zero, L"processed_pitch"), 0.0f);
    EXPECT_NE(json(zero.at(L"payload")).find("\"processed_slope\":{\"name\":\"processed_slope\",\"type\":\"FLOAT\","
                                             "\"value\":null}"),
              std::string::npos);

    // Two reasons for having no values: display 0 exists but has no calibration, while 7 lies past
    // the two displays there are.
    for (const auto& [head, message] : {std::pair{0, L"unable to load calibration"},
                                        std::pair{7, L"invalid head_index 7: there are 2 displays"}}) {
        const VariantMap none = run(L"generate_shader_parameters", shader_bag(head, 3840, 2160));
        EXPECT_EQ(none.at(L"status").wstring_value, L"Failure");
        EXPECT_EQ(none.at(L"payload").variant_map.at(L"message").wstring_value, message);
    }
}

TEST_F(DisplayQueryVerbs, ListsEveryDisplayKeyedByItsIndexText)
{
    ClassFactory::set_system_information(scripted_system_information({}));
    VariantMap none = run(L"available_output_devices", head_bag(0));
    EXPECT_EQ(none.at(L"status").wstring_value, L"Completion");
    // No displays is a valid answer: the payload is there and is empty.
    EXPECT_TRUE(none.at(L"payload").variant_map.empty());

    std::vector<ScriptedDisplay> eleven;
    // Eleven displays are the fewest that give an index of two digits, 10.
    for (int i = 0; i < 11; ++i)
        eleven.push_back({"D" + std::to_string(i), false, thirdparty, RECT(0, i * 100, 100, i * 100 + 100)});
    ClassFactory::set_system_information(scripted_system_information(eleven));
    const std::string text = json(run(L"available_output_devices", head_bag(0)).at(L"payload"));
    // Looks for the key together with the name that opens its value, so a number elsewhere in the
    // text cannot match.
    const auto at = [&](const std::string& key) { return text.find("\"" + key + "\":{\"name\":\"" + key + "\""); };
    ASSERT_NE(at("10"), std::string::npos);
    // The keys are texts and are sorted as such: "1", then "10", then "2". A client must not take
    // the order of the entries for the order of the displays.
    EXPECT_LT(at("1"), at("10"));
    EXPECT_LT(at("10"), at("2"));
}

TEST_F(DisplayQueryVerbs, DescribesAMakerAndAnotherMakersDisplay)
{
    ScriptedDisplay desktop{"Desk", false, thirdparty, RECT(0, 0, 1080, 1920)};
    // The byte 0xFF never occurs in valid UTF-8, and the last value, 24, is a bit depth that the
    // reply must report as a problem.
    ScriptedDisplay maker{"K\xffV", true, pellin, RECT(0, 1920, 2048, 1920 + 1536), {1.0f, 1.0f}, MonitorOrientation0,
                          24};
    ClassFactory::set_system_information(scripted_system_information({desktop, maker}));
    const VariantMap out = run(L"available_output_devices", head_bag(0));
    const auto& devices = out.at(L"payload").variant_map;
    ASSERT_EQ(devices.size(), 2u);

    const auto& other = devices.at(L"0").variant_map;
    EXPECT_EQ(other.at(L"hardwareVersion").wstring_value, L"thirdparty");
    EXPECT_EQ(other.at(L"defaultQuilt").wstring_value, L"{}");
    EXPECT_EQ(other.at(L"calibration").wstring_value, L"");
    // The entry is absent altogether when there is nothing to report, and not present as an empty
    // map.
    EXPECT_EQ(other.count(L"Display Problems"), 0u);

    const auto& kv = devices.at(L"1");
    EXPECT_EQ(kv.name(), L"1");
    const auto& m = kv.variant_map;
    // Eight entries, the problems included. The seven others are looked at one by one below.
    EXPECT_EQ(m.size(), 8u);
    EXPECT_EQ(m.at(L"hwid").wstring_value, L"K\uFFFDV") << "undecodable bytes replaced";
    EXPECT_EQ(m.at(L"hardwareVersion").wstring_value, L"pellin");
    EXPECT_EQ(m.at(L"defaultQuilt").wstring_value, utf8_to_wide_lossy(QVTDefaultQuiltSettings[pellin]));
    EXPECT_EQ(m.at(L"state").wstring_value, L"ok");
    EXPECT_EQ(m.at(L"index").type, Variant::UNSIGNED_INT);
    EXPECT_EQ(m.at(L"windowCoords").type, Variant::INT2);
    const std::string device = json(kv);
    EXPECT_NE(device.find("\"windowCoords\":{\"name\":\"windowCoords\",\"type\":\"INT2\""), std::string::npos) << device;
    EXPECT_NE(m.at(L"calibration").wstring_value.find(L"\"screenW\":{\"value\":1536"), std::wstring::npos)
        << wide_to_utf8_lossy(m.at(L"calibration").wstring_value);
    const auto& problems = m.at(L"Display Problems").variant_map;
    ASSERT_EQ(problems.size(), 1u);
    // The whole text is compared, so the nesting, the types and the order of the keys are all
    // fixed: 32 bits expected and 24 observed.
    EXPECT_EQ(json(m.at(L"Display Problems")),
              "{\"Invalid Bit Depth\":{\"name\":\"Invalid Bit Depth\",\"type\":\"VARIANT_MAP\",\"value\":{"
              "\"errorType\":{\"name\":\"errorType\",\"type\":\"WSTRING\",\"value\":\"Invalid Bit Depth\"},"
              "\"expectedBitDepth\":{\"name\":\"expectedBitDepth\",\"type\":\"UNSIGNED_INT\",\"value\":32},"
              "\"observedBitDepth\":{\"name\":\"observedBitDepth\",\"type\":\"UNSIGNED_INT\",\"value\":24}}},"
              "\"name\":\"Display Problems\"}");
}

} // namespace
