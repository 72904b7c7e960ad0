/*
 * Checks base64 encoding and decoding in the regular and the URL alphabet, the line-broken forms
 * and the rejection of bad input. Encoders and decoders are compared with fixed texts, and the
 * decoders report errors by throwing std::runtime_error.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base64/base64.h"

TEST(Base64, Rfc4648VectorsBothAlphabetsBothDirections)
{
    struct Case {
        std::string bytes, regular, url;
    };
    // The URL form also pads with dots instead of equals signs. The last row reaches the two
    // differing letters: FB FF BF splits into the six-bit values 62, 63, 62, 63.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg.."},
        {"fo", "Zm8=", "Zm8."},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg.."},
        {"fooba", "Zm9vYmE=", "Zm9vYmE."},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes, false), c.regular);
        EXPECT_EQ(base64_encode(c.bytes, true), c.url);
        EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), true), c.url);
        // The decoder is not told the alphabet; it accepts both.
        EXPECT_EQ(base64_decode(c.regular), c.bytes);
        EXPECT_EQ(base64_decode(std::string_view(c.url)), c.bytes);
    }
}

TEST(Base64, LineBrokenForms)
{
    const std::string b48(48, 'x'), b49(49, 'x'), b57(57, 'y'), b58(58, 'y');
    EXPECT_EQ(base64_encode_pem(b48), base64_encode(b48));
    const std::string pem49 = base64_encode_pem(b49);
    ASSERT_EQ(pem49.size(), 64u + 1 + 4);
    EXPECT_EQ(pem49[64], '\n');
    EXPECT_EQ(base64_encode_mime(b57).find('\n'), std::string::npos);
    const std::string mime58 = base64_encode_mime(std::string_view(b58));
    EXPECT_EQ(mime58.find('\n'), 76u);
    EXPECT_EQ(base64_encode_pem(std::string()), "");
    EXPECT_EQ(base64_decode(pem49, true), b49);
    EXPECT_EQ(base64_decode(std::string("Zm9v\n"), true), "foo");
}

TEST(Base64, DecodingErrors)
{
    EXPECT_EQ(base64_decode(std::string("Zg")), "f"); // no padding
    // A lone last character carries only six bits, too few for a byte. The line break is an error
    // here because the second argument is not set.
    for (const char* bad : {"Z", "Zm9vY", "Zm9*", "Zm9v\n"}) {
        try {
            base64_decode(std::string(bad));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Input is not valid base64-encoded data.");
        }
    }
}

TEST(Base64, StrictDecodingTakesOnlyCanonicalText)
{
    const std::pair<const char*, const char*> good[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zg", "f"}, {"Zm8", "fo"}, {"-_8=", "\xFB\xFF"}};
    for (const auto& [text, bytes] : good)
        EXPECT_EQ(base64_decode_strict(text), bytes) << text;
    // "Zh==" has the right shape, but h is 33 and leaves a set bit after the first byte; only
    // "Zg==" encodes "f". "+-8=" mixes both alphabets.
    const char* bad[] = {"Z",    "Zg=",  "Zg===", "Z===",  "Zm9vZ", "Zm=v", "Zg==Zg==", "Zh==", "Zm9=",
                         "Zm9*", "Zm9v\n", " Zm9v", "Zg..", "+-8=", "AAAAAAAAAAA= "};
    for (const char* text : bad)
        EXPECT_THROW(base64_decode_strict(text), std::runtime_error) << text;
}
