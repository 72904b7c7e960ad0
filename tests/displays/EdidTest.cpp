/*
 * Builds EDID blocks in memory and checks what is read from them: the descriptor texts, the
 * product id and the serial number. The later tests take display names as plain text and fix how a
 * name decides whether the display is the maker's own, which hardware version it is and whether it
 * passes the letter test. The last one ties hardware versions to calibration carried in the EDID.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "EdidBuilder.h"
#include "displays/Edid.h"

using edidtest::EdidBuilder;

TEST(EdidDescriptors, NameAndSerialText)
{
    const auto d = read_edid_descriptors(EdidBuilder().name("QVT-A123456").serial_text("AAAAAAAAAAA=").bytes());
    EXPECT_TRUE(d.described);
    EXPECT_EQ(d.name_text(), "QVT-A123456");
    EXPECT_EQ(d.serial_text(), "AAAAAAAAAAA=");
}

TEST(EdidDescriptors, TextRules)
{
    // A descriptor holds 13 bytes of text, hence the explicit lengths, which also cut any padding
    // beyond them. The literal after \xA9 is split because C and D are hex digits and would
    // otherwise join the escape.
    const struct {
        const char* what;
        std::vector<unsigned char> edid;
        bool described;
        std::string name;
    } cases[] = {
        {"thirteen bytes fill the name", EdidBuilder().name("DELL UP3218K1").bytes(), true, "DELL UP3218K1"},
        {"non-printable bytes after the first end the text",
         EdidBuilder().descriptor(0, 0xFC, std::string("QV\x01T-A123456\n ", 13)).bytes(), true, "QV"},
        {"a non-printable first byte is kept",
         EdidBuilder().descriptor(0, 0xFC, std::string("\x05QVT\n        ", 13)).bytes(), true, "\x05QVT"},
        {"a byte above 0x7E is not printable",
         EdidBuilder().descriptor(0, 0xFC, std::string("AB\xC3\xA9" "CD\n      ", 13)).bytes(), true, "AB"},
        {"serial only: described, empty name", EdidBuilder().serial_text("abc").bytes(), true, ""},
        {"no descriptor", EdidBuilder().bytes(), false, ""},
        {"the last name descriptor wins", EdidBuilder().name("FIRST", 0).name("SECOND", 3).bytes(), true, "SECOND"},
    };
    for (const auto& c : cases) {
        const auto d = read_edid_descriptors(c.edid);
        EXPECT_EQ(d.described, c.described) << c.what;
        EXPECT_EQ(d.name_text(), c.name) << c.what;
    }
}

TEST(EdidDescriptors, DescriptorNeedsZeroBytesZeroToTwoAndFour)
{
    // Byte 3 is left out because it holds the descriptor's type, 0xFC for a name, and so is not
    // zero.
    for (size_t byte : {0, 1, 2, 4}) {
        auto edid = EdidBuilder().name("QVT-A123456", 0).bytes();
        // The first descriptor starts at byte 54 of the block.
        edid[54 + byte] = 0x01;
        EXPECT_FALSE(read_edid_descriptors(edid).described) << "byte " << byte;
    }
}

TEST(EdidDescriptors, ShortEdidGivesNothing)
{
    auto edid = EdidBuilder().name("QVT-A123456").product(0x1234).serial_number(7).bytes();
    // One byte short of the 128-byte base block. The product id and serial number lie well inside
    // what is left, yet they too must come back as empty and 0.
    edid.resize(127);
    EXPECT_FALSE(read_edid_descriptors(edid).described);
    EXPECT_EQ(edid_product_id(edid), "");
    EXPECT_EQ(edid_serial_number(edid), 0u);
    EXPECT_FALSE(read_edid_descriptors({}).described);
}

TEST(EdidDescriptors, ProductIdAndSerialNumberAreLittleEndian)
{
    // The id is given as decimal text: 0xFFFE is 65534, and 0x0102, stored as 02 01, is 1 * 256 +
    // 2 = 258. Read in the wrong byte order it would be 513.
    const auto edid = EdidBuilder().product(0xFFFE).serial_number(0x89ABCDEF).bytes();
    EXPECT_EQ(edid_product_id(edid), "65534");
    EXPECT_EQ(edid_serial_number(edid), 0x89ABCDEFu);
    EXPECT_EQ(edid_product_id(EdidBuilder().product(0x0102).bytes()), "258");
}

TEST(EdidNames, MakerTest)
{
    // Near misses sit beside the matches: an underscore after QVT rules a name out, mixed case as
    // in qvT does not match, and DELL UP3218 needs its final K.
    const struct {
        const char* name;
        bool maker;
    } cases[] = {
        {"QVT_A123456", false}, {"QVT_", false},       {"QVT-A123456", true},   {"QVT", true},
        {"QVTX", true},         {"qvt-p", true},        {"qvT", false},          {"VEYRA", true},
        {"VEYRA SOMETHING", true}, {"VEYR", false},     {"DELL UP3218K", true},  {"DELL UP3218", false},
        {"LQ079L1JX01", true},  {"LQ07", false},        {"", false},             {"DELL U2720Q", false},
    };
    for (const auto& c : cases) {
        std::array<char, 14> buffer{};
        // At most 13 characters are copied into 14 zeroed ones, so the text stays terminated even
        // at full length.
        std::strncpy(buffer.data(), c.name, 13);
        EXPECT_EQ(is_maker_display_name(buffer.data()), c.maker) << c.name;
    }
}

TEST(EdidNames, VersionFromName)
{
    // The longer match has to win: QVTLP is not QVTL, and QVT-8K is not QVT-8. A bare QVT or
    // QVTX123 still gives orvane, but an unknown letter after the dash gives thirdparty. Lower
    // case works with the dash, as in qvt-A, and not without it.
    const struct {
        const char* name;
        QVTHWVersion version;
    } cases[] = {
        {"DELL UP3218K", dornel}, {"LQ079L1JX01", pellin}, {"QVTL", tesmir},
        {"QVTLP", calvix}, {"QVT-P123456", pellin}, {"QVT-PT12345", pellin},
        {"QVT-A123456", brisko_gen2}, {"QVT-L123456", zandor_gen3_l}, {"QVT-8K12345", dornel},
        {"QVT-8123456", zandor_gen2}, {"QVT-B123456", zandor_gen2}, {"QVT-D123456", quillon_gen2},
        {"QVT-E123456", ivrel_p}, {"QVT-F123456", stallon}, {"QVT-G123456", ivrel_l},
        {"QVT-H123456", brisko_gen3_p}, {"QVT-J123456", brisko_gen3_l}, {"QVT-1612345", brisko_gen3_l},
        {"QVT-1512345", thirdparty}, {"QVT-K123456", zandor_gen3_p}, {"QVT-M123456", quillon_gen2_p},
        {"QVT-Q123456", proto}, {"QVT-Z123456", thirdparty}, {"QVT-", thirdparty},
        {"VEYRA", orvane}, {"VEYRA2", thirdparty}, {"QVT", orvane},
        {"QVTX123", orvane}, {"qvt", thirdparty}, {"qvtX", thirdparty},
        {"qvt-A123456", brisko_gen2},
    };
    for (const auto& c : cases) {
        std::array<char, 14> buffer{};
        std::strncpy(buffer.data(), c.name, 13);
        EXPECT_EQ(hardware_version_from_name(buffer.data()), c.version) << c.name;
    }
}

TEST(EdidNames, LetterTest)
{
    // Passing is not the same as having a known version: QVT-F and QVT-H have one and fail here.
    // QVT-PT fails although it shares its version with QVT-P.
    const struct {
        const char* name;
        bool passes;
    } cases[] = {
        {"QVT-P123456", true}, {"QVT-PT12345", false}, {"QVT-P", true},       {"QVT-L123456", true},
        {"QVT-8123456", true}, {"QVT-A123456", true},  {"QVT-B123456", true}, {"QVT-D123456", true},
        {"QVT-E123456", true}, {"QVT-G123456", true},  {"QVT-F123456", false}, {"QVT-H123456", false},
        {"QVT-J123456", false}, {"QVT-K123456", false}, {"QVT-M123456", false}, {"QVT-Q123456", false},
        {"QVT-", false},       {"LQ079", false},
    };
    for (const auto& c : cases) {
        std::array<char, 14> buffer{};
        std::strncpy(buffer.data(), c.name, 13);
        EXPECT_EQ(passes_letter_test(buffer.data()), c.passes) << c.name;
    }
}

TEST(EdidNames, VersionsThatCarryEdidCalibration)
{
    for (int v = 0; v < QVTHWVersionCount; ++v) {
        // The versions are tested by number, 0 to 3 and 7 being those without calibration, so
        // reordering the enum changes what this expects.
        const bool expected = !(v <= 3 || v == 7);
        EXPECT_EQ(HasEdidCalibration(static_cast<QVTHWVersion>(v)), expected) << v;
    }
}
