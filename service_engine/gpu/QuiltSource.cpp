/*
 * Reads a quilt layout out of a media file name by finding the last "qs", the first 'x' after it
 * and the first 'a' after that, and converting the text around those marks. The outputs hold 5, 9
 * and 1.0 from the start; a part that does not convert keeps its default and logs a warning, so
 * one bad part does not spoil the others. "pic_qs8x6a0.75.png" gives 8, 6 and 0.75. The entry
 * points without a logger argument lead to the overload that takes one, where the scan is done.
 */
#include "gpu/QuiltSource.h"

#include <charconv>
#include <optional>

#include "core/ILogger.h"
#include "core/ProcessLogger.h"

namespace {

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a decimal int the way strtol does (leading white space, optional sign, longest run of
// digits, the rest ignored), without the locale. Empty when no number is there or it does not
// fit in 32 bits.
std::optional<int> leading_int(const std::string& text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end && is_c_space(*p))
        ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // from_chars accepts a minus sign itself, so without this test "+-5" would be read as -5.
    if (p == end || *p < '0' || *p > '9')
        return std::nullopt;
    long long magnitude = 0;
    auto [stop, error] = std::from_chars(p, end, magnitude);
    (void)stop;
    if (error != std::errc())
        return std::nullopt;
    const long long value = negative ? -magnitude : magnitude;
    // The magnitude is 64 bits wide, so -2147483648 passes here while 2147483648 is refused.
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

// A view count must be at least 1: the renderer divides the quilt by it.
bool read_count(const std::string& text, unsigned& out)
{
    const auto value = leading_int(text);
    if (!value || *value < 1)
        return false;
    out = static_cast<unsigned>(*value);
    return true;
}

// The longest valid leading decimal of a text made of digits and points ("1.78." gives 1.78).
bool read_aspect(const std::string& text, float& out)
{
    float value = 0.0f;
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    (void)stop;
    if (error != std::errc())
        return false;
    out = value;
    return true;
}

std::string leading_run(const std::string& text, size_t from, const char* allowed)
{
    if (from >= text.size())
        return {};
    const size_t stop = text.find_first_not_of(allowed, from);
    return text.substr(from, stop == std::string::npos ? std::string::npos : stop - from);
}

} // namespace

void QuiltSource::ParseQuiltSettingsFromFilename(std::string name, unsigned& columns, unsigned& rows, float& aspect)
{
    // Set here too, because the overload that sets them itself runs only when there is a logger.
    columns = 5;
    rows = 9;
    aspect = 1.0f;
    auto logger = process_logger();
    if (logger)
        ParseQuiltSettingsFromFilename(name, columns, rows, aspect, *logger);
}

void QuiltSource::ParseQuiltSettingsFromFilename(const std::string& name, unsigned& columns, unsigned& rows,
                                                 float& aspect, ILogger& logger)
{
    columns = 5;
    rows = 9;
    aspect = 1.0f;

    // Taking the last "qs" passes over the same letters earlier in a title: "qs_demo_qs5x9a1" is
    // read from the second one.
    const size_t qs = name.rfind("qs");
    if (qs == std::string::npos) {
        logger.log_message(ILogger::Warning, "couldn't parse " + name + " name for quilt settings: no qs");
        return;
    }
    const size_t x = name.find('x', qs);
    if (x == std::string::npos) {
        logger.log_message(ILogger::Warning, "couldn't parse " + name + " name for quilt settings: no x");
        return;
    }
    // All the text between the marks is kept; leading_int ignores what follows the digits, so "qs8
    // x6" still gives 8 columns.
    const std::string column_text = name.substr(qs + 2, x - qs - 2);
    const std::string row_text = leading_run(name, x + 1, "0123456789");
    logger.log_message(ILogger::Info, "found quilt settings for " + name + " " + column_text + " by " + row_text);
    if (!read_count(column_text, columns))
        logger.log_message(ILogger::Warning, "couldn't parse views x");
    if (!read_count(row_text, rows))
        logger.log_message(ILogger::Warning, "couldn't parse views y");

    // Any later 'a' matches, even one inside a word: in "qs5x9_large.png" no digits follow it, so
    // the aspect stays 1.0.
    const size_t a = name.find('a', x);
    if (a == std::string::npos) {
        logger.log_message(ILogger::Warning, "couldn't parse " + name + " name for aspect ratio");
        return;
    }
    const std::string aspect_text = leading_run(name, a + 1, "0123456789.");
    const std::string found = "found aspect settings for " + name + " " + aspect_text;
    logger.log_message(ILogger::Info, found);
    logger.log_message(ILogger::Warning, found);
    if (!read_aspect(aspect_text, aspect))
        logger.log_message(ILogger::Warning, "couldn't parse quilt aspect");
}

int QuiltSource::InternalGetQuiltDimensions(const std::string& name, unsigned& columns, unsigned& rows, float& aspect)
{
    ParseQuiltSettingsFromFilename(name, columns, rows, aspect);
    // The result is 0 even when the name held no tag and the outputs carry the defaults.
    return 0;
}
