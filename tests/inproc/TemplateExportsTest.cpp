// The calibration templates of the display models, through the library's C functions.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kavrin_inproc.h"

namespace {

// What the library must answer for one model index. When serial is null the numbers after it are
// only placeholders: the test moves on before comparing them.
struct TemplateRow {
    int index;
    const wchar_t* name;
    const wchar_t* serial; // null: the model has no template
    float center, pitch, slope;
    int screen_w, screen_h;
    float dpi;
    int cell_mode;
    // Six offsets per record, in the field order of SubpixelCell from ROffsetX on. The size is
    // also the expected cell count, which is independent of cell_mode: index 11 has mode 0 and
    // still one all-zero record.
    std::vector<std::array<float, 6>> cells;
};

// Built once, on the first call. The rows run from index 0 to 17, so a new model needs a row here
// as well as a new count in CountIsEighteen and a new first refused index in the range test.
const std::vector<TemplateRow>& rows()
{
    static const std::vector<TemplateRow> table = {
        {0, L"Veyra Orvane", nullptr, 0, 0, 0, 0, 0, 0, 0, {}},
        {1, L"Veyra Tesmir", nullptr, 0, 0, 0, 0, 0, 0, 0, {}},
        {2, L"Veyra Calvix", nullptr, 0, 0, 0, 0, 0, 0, 0, {}},
        {3, L"Veyra Dornel", nullptr, 0, 0, 0, 0, 0, 0, 0, {}},
        {4, L"Veyra Pellin", L"QVT-PELN-", 0.5f, 52.0f, -7.0f, 1536, 2048, 324.0f, 0, {}},
        {5, L"Veyra Brisko", L"QVT-A", 0.5f, 50.0f, -7.0f, 3840, 2160, 283.0f, 0, {}},
        {6, L"Veyra Zandor", L"QVT-B", 0.3f, 42.0f, -6.0f, 7680, 4320, 280.0f, 0, {}},
        {7, L"Third-Party Non-Veyra", nullptr, 0, 0, 0, 0, 0, 0, 0, {}},
        {8, L"Veyra Quillon", L"QVT-D", 0.3f, 42.0f, -6.0f, 7680, 4320, 136.0f, 0, {}},
        {9, L"Veyra Prototype", L"QVT-Q", 0.3f, 42.0f, -6.0f, 7680, 4320, 136.6f, 0, {}},
        {10, L"Veyra Ivrel", L"QVT-E", -0.3f, 80.7f, -6.3f, 1440, 2560, 491.0f, 0, {}},
        {11, L"Veyra Ivrel", L"QVT-G", 0.2f, 75.0f, -7.2f, 2560, 1440, 491.0f, 0, {{0, 0, 0, 0, 0, 0}}},
        {12, L"Veyra Stallon", L"QVT-F", 0.5f, 52.0f, -7.0f, 1536, 2048, 324.0f, 0, {}},
        {13, L"Veyra Brisko Gen3", L"QVT-H", 0.0f, 44.72f, -7.45f, 2160, 3840, 283.0f, 4,
         {{-0.25f, -0.31f, -0.25f, 0.28f, 0.25f, 0.0f}, {0.25f, -0.31f, 0.25f, 0.28f, -0.25f, 0.0f}}},
        {14, L"Veyra Brisko Gen3", L"QVT-J", 0.5f, 44.72f, -6.9f, 3840, 2160, 283.0f, 2,
         {{-0.31f, 0.25f, 0.28f, 0.25f, 0.0f, -0.25f}, {-0.31f, -0.25f, 0.28f, -0.25f, 0.0f, 0.25f}}},
        {15, L"Veyra Zandor Gen3", L"QVT-K", -0.3f, 80.7f, -6.3f, 4320, 7680, 280.0f, 0,
         {{0.0f, 0.333f, 0.0f, 0.0f, 0.0f, -0.333f}}},
        {16, L"Veyra Zandor Gen3", L"QVT-L", 0.2f, 75.0f, -7.2f, 7680, 4320, 280.0f, 0, {}},
        {17, L"Veyra Quillon Upright", nullptr, 0, 0, 0, 0, 0, 0, 0, {}},
    };
    return table;
}

// Length-then-buffer: the length first, then exactly that many characters, no terminator.
template <class Query>
bool read_text(Query query, std::wstring& out)
{
    int length = -1;
    if (!query(&length, nullptr))
        return false;
    // One character more than reported, all '#'. For "QVT-A" the length is 5, and buffer[5] must
    // still be '#' after the second call, so a terminator or an overlong write makes the read
    // fail.
    std::wstring buffer(static_cast<size_t>(length) + 1, L'#');
    // Starts at 0 rather than at the first answer, so the call that fills the buffer has to report
    // a non-zero length itself.
    int again = 0;
    if (!query(&again, buffer.data()) || again != length || buffer[static_cast<size_t>(length)] != L'#')
        return false;
    out = buffer.substr(0, static_cast<size_t>(length));
    return true;
}

} // namespace

TEST(InprocTemplates, CountIsEighteen)
{
    int count = 0;
    EXPECT_TRUE(get_calibration_template_count(&count));
    EXPECT_EQ(count, 18);
    EXPECT_FALSE(get_calibration_template_count(nullptr));
}

TEST(InprocTemplates, EveryIndexAgainstTheModelTable)
{
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.index);
        std::wstring text;
        ASSERT_TRUE(read_text([&](int* n, wchar_t* b) { return get_calibration_template_device_name(row.index, n, b); },
                              text));
        EXPECT_EQ(text, row.name);
        ASSERT_TRUE(read_text(
            [&](int* n, wchar_t* b) { return get_calibration_template_config_version(row.index, n, b); }, text));
        EXPECT_EQ(text, L"default");

        // No template row expects a 9 in these fields, so a value the library failed to write
        // shows up as a mismatch below.
        float center = 9, pitch = 9, slope = 9, dpi = 9, flip = 9;
        int w = 9, h = 9, mode = 9, count = 9;
        const bool has_template = row.serial != nullptr;
        int length = 9;
        EXPECT_EQ(get_calibration_template_serial(row.index, &length, nullptr), has_template);
        // A null cell pointer asks for the scalars and the count alone, which lets the caller size
        // its array before the second call.
        EXPECT_EQ(get_calibration_template(row.index, &center, &pitch, &slope, &w, &h, &dpi, &flip, &mode, &count,
                                           nullptr),
                  has_template);
        // A refused query must leave the caller's variables as they were. The continue also keeps
        // the null row.serial out of the string comparison below.
        if (!has_template) {
            EXPECT_EQ(length, 9) << "nothing written on false";
            EXPECT_EQ(count, 9);
            continue;
        }
        ASSERT_TRUE(
            read_text([&](int* n, wchar_t* b) { return get_calibration_template_serial(row.index, n, b); }, text));
        EXPECT_EQ(text, row.serial);
        EXPECT_NEAR(center, row.center, 1e-4);
        EXPECT_NEAR(pitch, row.pitch, 1e-4);
        EXPECT_NEAR(slope, row.slope, 1e-4);
        EXPECT_EQ(w, row.screen_w);
        EXPECT_EQ(h, row.screen_h);
        EXPECT_NEAR(dpi, row.dpi, 1e-4);
        EXPECT_EQ(flip, 0.0f);
        EXPECT_EQ(mode, row.cell_mode);
        // Stops the test on a mismatch, because this count sizes the array that the loop over
        // row.cells indexes.
        ASSERT_EQ(count, static_cast<int>(row.cells.size()));
        // The extra last record, filled with 7, is a guard like the '#' in read_text. With a count
        // of 0 it is the only record, so even then a stray write is noticed.
        std::vector<SubpixelCell> cells(static_cast<size_t>(count) + 1, SubpixelCell{7, 7, 7, 7, 7, 7});
        ASSERT_TRUE(get_calibration_template(row.index, &center, &pitch, &slope, &w, &h, &dpi, &flip, &mode, &count,
                                             cells.data()));
        for (size_t i = 0; i < row.cells.size(); ++i) {
            // Walks the record as six consecutive floats, which relies on SubpixelCell holding its
            // offsets without gaps in the table's order.
            const float* got = &cells[i].ROffsetX;
            for (int k = 0; k < 6; ++k)
                EXPECT_NEAR(got[k], row.cells[i][static_cast<size_t>(k)], 1e-4) << "cell " << i << " value " << k;
        }
        EXPECT_EQ(cells.back().ROffsetX, 7.0f) << "no record past cell_count";
    }
}

TEST(InprocTemplates, OutOfRangeAndNullPointersAreRefused)
{
    float f = 0;
    int i = 0, length = 0;
    wchar_t buffer[32];
    // Both edges of the valid range 0 to 17, then a value far outside it.
    for (int index : {-1, 18, 1000}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(get_calibration_template_device_name(index, &length, buffer));
        EXPECT_FALSE(get_calibration_template_config_version(index, &length, buffer));
        EXPECT_FALSE(get_calibration_template_serial(index, &length, buffer));
        // Every scalar pointer is valid here, so only the index can be the reason for the refusal.
        // They may share f and i because no value is read back.
        EXPECT_FALSE(get_calibration_template(index, &f, &f, &f, &i, &i, &f, &f, &i, &i, nullptr));
    }
    // Index 5 has a name, a version and a serial, so the null length pointer alone must cause
    // these refusals.
    EXPECT_FALSE(get_calibration_template_device_name(5, nullptr, buffer));
    EXPECT_FALSE(get_calibration_template_config_version(5, nullptr, buffer));
    EXPECT_FALSE(get_calibration_template_serial(5, nullptr, buffer));
    // Each of the nine scalar pointers in turn.
    for (int missing = 0; missing < 9; ++missing) {
        // Rebuilt on every pass, so exactly one pointer is null at a time.
        float fs[5] = {};
        int is[4] = {};
        float* fp[5] = {&fs[0], &fs[1], &fs[2], &fs[3], &fs[4]};
        int* ip[4] = {&is[0], &is[1], &is[2], &is[3]};
        // order: center pitch slope w h dpi flip mode count
        float** fslots[] = {&fp[0], &fp[1], &fp[2], nullptr, nullptr, &fp[3], &fp[4], nullptr, nullptr};
        // The two slot tables cover the same nine argument positions, and each position is filled
        // in just one of them. For missing = 3, fslots[3] is null and islots[3] clears ip[0], the
        // width; for missing = 5, fslots[5] clears fp[3], the dpi.
        int** islots[] = {nullptr, nullptr, nullptr, &ip[0], &ip[1], nullptr, nullptr, &ip[2], &ip[3]};
        if (fslots[missing])
            *fslots[missing] = nullptr;
        else
            *islots[missing] = nullptr;
        // The cell pointer is null on every pass, but that is no ground for refusal: the table
        // test gets true with it null for this same index.
        EXPECT_FALSE(get_calibration_template(5, fp[0], fp[1], fp[2], ip[0], ip[1], fp[3], fp[4], ip[2], ip[3], nullptr))
            << "pointer " << missing;
    }
}
