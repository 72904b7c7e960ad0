/*
 * Checks the shared helpers for text conversion, paths, whole-file reading, GUIDs and running a
 * command. Conversions and file readers write into an argument of the caller, so many tests fill
 * it with a marker first and check that a failure leaves it alone. The two report failure
 * differently: transform_to throws, while the file readers return a result code. Tests that need
 * real files take them from the temporary folder of the FileReaders fixture.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>

#include <utf8.h>

#include "TempDir.h"
#include "core/Helpers.h"
#include "shell/ClassFactory.h"

TEST(TransformTo, Utf8ToWideAcceptsAndRejects)
{
    struct Case {
        std::string in;
        bool ok;
        std::wstring out;
    };
    const Case cases[] = {
        {"", true, L""},
        {"plain", true, L"plain"},
        {"\xC3\xA9", true, L"\u00E9"},
        {"\xF0\x9F\x98\x80", true, L"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", true, std::wstring(1, wchar_t(0x10FFFF))},
        {"\xE9", false, L""},                 // a lone continuation-less lead byte
        {"\xF0\x9F\x98", false, L""},         // truncated at the end
        {"\xED\xA0\x80", false, L""},         // an encoded surrogate
        {"\xF4\x90\x80\x80", false, L""},     // above U+10FFFF
        {"\xC0\xAF", false, L""},             // overlong
    };
    for (const auto& c : cases) {
        // The marker shows whether a conversion that throws has already written part of its
        // result.
        std::wstring out = L"unchanged";
        SCOPED_TRACE(c.in);
        if (c.ok) {
            EXPECT_EQ(transform_to(out, c.in), 0);
            EXPECT_EQ(out, c.out);
        } else {
            EXPECT_THROW(transform_to(out, c.in), utf8::exception);
            EXPECT_EQ(out, L"unchanged");
        }
    }
}

TEST(TransformTo, WideToUtf8AcceptsAndRejects)
{
    std::string out;
    EXPECT_EQ(transform_to(out, std::wstring(L"\U0001F600")), 0);
    EXPECT_EQ(out, "\xF0\x9F\x98\x80");
    // The first and last surrogate, the first value above U+10FFFF and the largest 32-bit value.
    // This needs a wchar_t of 32 bits, as on Linux.
    for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
        out = "unchanged";
        EXPECT_THROW(transform_to(out, std::wstring(1, static_cast<wchar_t>(bad))), utf8::invalid_code_point);
        EXPECT_EQ(out, "unchanged");
    }
}

TEST(PathHelpers, SplitFilename)
{
    struct Case {
        std::wstring path, name, folder;
    };
    // Without a separator both outputs get the whole path. In "/a/b\\" the split is at the slash
    // although a backslash follows it, so the name keeps the backslash; a path that has only
    // backslashes is split at the last one.
    const Case cases[] = {
        {L"/a/b/c.txt", L"c.txt", L"/a/b"},
        {L"c.txt", L"c.txt", L"c.txt"},
        {L"/a/b/", L"", L"/a/b"},
        {L"/a/b\\", L"b\\", L"/a"},
        {L"C:\\x\\y.png", L"y.png", L"C:\\x"},
        {L"", L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring name = L"?", folder = L"?";
        SplitFilename(c.path, name, folder);
        EXPECT_EQ(name, c.name) << c.path.size();
        EXPECT_EQ(folder, c.folder) << c.path.size();
        std::string narrow_name, narrow_folder, narrow_path;
        // The narrow overload must agree with the wide one, so the same path is converted, split
        // and converted back.
        transform_to(narrow_path, c.path);
        SplitFilename(narrow_path, narrow_name, narrow_folder);
        std::wstring wide_name, wide_folder;
        transform_to(wide_name, narrow_name);
        transform_to(wide_folder, narrow_folder);
        EXPECT_EQ(wide_name, c.name);
        EXPECT_EQ(wide_folder, c.folder);
    }
}

TEST(PathHelpers, AppendExtensionLowerReplace)
{
    // A slash is added only if the folder does not end in one. A trailing backslash does not count
    // as a separator, and an empty folder gives the bare name, not a path from the root.
    EXPECT_EQ(append_file_to_folder_path(L"/tmp/", L"a"), L"/tmp/a");
    EXPECT_EQ(append_file_to_folder_path(L"/tmp", L"a"), L"/tmp/a");
    EXPECT_EQ(append_file_to_folder_path(L"/tmp\\", L"a"), L"/tmp\\/a");
    EXPECT_EQ(append_file_to_folder_path(L"", L"a"), L"a");

    const std::pair<std::wstring, std::wstring> extensions[] = {
        {L"clip.MP4", L"mp4"},
        {L"archive.tar.gz", L"gz"},
        {L"README", L"readme"},
        {L"name.", L"name"},
        {L"", L""},
        {L"/a.b/c", L"b/c"},
        {L"HTTP://HOST/VIDEO.MP4", L"uri"},
        {L"file:///movies/Clip.MOV", L"mov"},
        {L"\u00C9T\u00C9.PNG", L"png"}, // only A to Z are lowered
    };
    for (const auto& [path, extension] : extensions)
        EXPECT_EQ(Extension(path), extension);

    // The narrow overload looks for addresses only when asked: the same http address gives "png"
    // with false and "uri" with true.
    const std::vector<std::tuple<std::string, bool, std::string>> media = {
        {"Photo.JPG", true, "jpg"},
        {"http://host/a.png", false, "png"},
        {"http://host/a.png", true, "uri"},
        {"file:///srv/clip.MOV", true, "mov"},
        {"README", true, "readme"},
        {"archive.tar.gz", true, "gz"},
        {"name.", true, "name"},
        {"", true, ""},
    };
    for (const auto& [path, uri_aware, extension] : media)
        EXPECT_EQ(Extension(path, uri_aware), extension) << path;

    // The two bytes after the digits are one accented capital in UTF-8; they stay, because only A
    // to Z change.
    std::string text = "MiXeD 123 \xC3\x89";
    MakeLower(text);
    EXPECT_EQ(text, "mixed 123 \xC3\x89");

    // The replacement contains the searched text, so the search has to go on behind what was
    // inserted, or it would never end.
    std::string grow = "a~b~";
    EXPECT_TRUE(replace(grow, "~", "~~"));
    EXPECT_EQ(grow, "a~~b~~");
    std::string slashes = "a\\\\b\\\\c";
    replace(slashes, "\\\\", "\\");
    EXPECT_EQ(slashes, "a\\b\\c");
    std::string untouched = "abc";
    // An empty search text matches everywhere; the call reports success and changes nothing.
    EXPECT_TRUE(replace(untouched, "", "x"));
    EXPECT_EQ(untouched, "abc");
}

class FileReaders : public testsupport::TempDirTest {};

TEST_F(FileReaders, ReadBytesFallBackToLatin1AndRefuseFolders)
{
    // The length is given because the bytes include a zero, which would end a plain C string after
    // "a".
    const auto binary = temp.write("bin", std::string("a\0b\xFF", 4));
    std::string bytes = "old";
    EXPECT_EQ(file_to_string_buffer(binary.wstring(), bytes), Completion);
    EXPECT_EQ(bytes, std::string("a\0b\xFF", 4));

    // E9 alone is not valid UTF-8, so each byte is taken as the code point of the same number,
    // U+00E9. The valid pair C3 A9 below gives the same character through the UTF-8 path.
    const auto latin = temp.write("latin", "\xE9");
    std::wstring wide;
    EXPECT_EQ(file_to_wstring_buffer(latin.wstring(), wide), Completion);
    EXPECT_EQ(wide, std::wstring(1, wchar_t(0xE9)));

    const auto utf8 = temp.write("utf8", "\xC3\xA9");
    EXPECT_EQ(file_to_wstring_buffer(utf8.wstring(), wide), Completion);
    EXPECT_EQ(wide, L"\u00E9");

    // A missing file and a folder give different codes, and in both cases the caller's buffer
    // keeps its old contents.
    bytes = "kept";
    EXPECT_EQ(file_to_string_buffer((temp.path() / "missing").wstring(), bytes), FileNotFound);
    EXPECT_EQ(bytes, "kept");
    EXPECT_EQ(file_to_string_buffer(temp.wstr(), bytes), Failure);
    EXPECT_EQ(bytes, "kept");
    wide = L"kept";
    EXPECT_EQ(file_to_wstring_buffer(temp.wstr(), wide), Failure);
    EXPECT_EQ(wide, L"kept");

    // file_exists is true for a folder as well, so it does not promise that the readers will
    // accept the path.
    EXPECT_TRUE(file_exists(temp.str()));
    EXPECT_TRUE(file_exists(binary.wstring()));
    EXPECT_FALSE(file_exists((temp.path() / "missing").string()));
}

TEST_F(FileReaders, AFifoIsRefusedAtOnceAndTheLimitHolds)
{
    // With nothing writing to it, opening or reading a FIFO would wait for ever.
    const auto fifo = temp.path() / "settings.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string bytes = "untouched";
    EXPECT_EQ(file_to_string_buffer(fifo.wstring(), bytes), Failure);
    EXPECT_EQ(bytes, "untouched");
    // A path below something that is not a folder counts as not found, not as a failed read.
    EXPECT_EQ(file_to_string_buffer((temp.path() / "settings.json" / "below").wstring(), bytes), FileNotFound);

    const auto file = temp.write("ten", "0123456789");
    // The limit is inclusive: ten bytes are refused with a limit of 9 and read with a limit of 10.
    EXPECT_EQ(file_to_string_buffer(file.wstring(), bytes, 9), Failure);
    EXPECT_EQ(file_to_string_buffer(file.wstring(), bytes, 10), Completion);
    EXPECT_EQ(bytes, "0123456789");
}

TEST(Guids, TextFormAndUniqueness)
{
    std::string guid;
    GenerateGUID(guid);
    // Groups of 8, 4, 4, 4 and 12 digits with four hyphens make the 36 characters expected below.
    EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << guid;
    std::set<std::wstring> seen;
    for (int i = 0; i < 100; ++i)
        seen.insert(ObjectWithGUID().GUID());
    EXPECT_EQ(seen.size(), 100u);
    ObjectWithGUID object;
    // The GUID belongs to the object: asking twice gives the same text, while the hundred objects
    // above all differ.
    EXPECT_EQ(object.GUID(), object.GUID());
    EXPECT_EQ(object.GUID().size(), 36u);
}

TEST(Process, VersionAndExec)
{
    EXPECT_EQ(VeyraKavrinVersion(), "2.4.10");
    // The shell's printf repeats its format for each argument, and %.0s prints none of it, so 300
    // arguments give 300 letters. The output has no line end, and none may be added.
    EXPECT_EQ(exec("printf 'a%.0s' $(seq 1 300)"), std::string(300, 'a'));
    EXPECT_EQ(exec("true"), "");
}
