/*
 * Runs the real Logger against files in a temporary folder and reads them back, then checks the
 * process-wide logger that ClassFactory hands out. Entries are queued by log_message and written
 * later by the logger's own thread, so a file can be compared only after the logger is destroyed,
 * or after its thread has ended and flush() was called. log_to_file wraps the first way and most
 * file tests use it. The LoggerProcess tests release the shared logger before and after use,
 * because it would otherwise outlive the environment it was made in.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "TempDir.h"
#include "core/Helpers.h"
#include "linux/Logger.h"
#include "shell/ClassFactory.h"

namespace {

using testsupport::read_file;

// Writes the entries through a file logger and returns the file's contents once it is gone.
template <typename Body>
std::string log_to_file(const std::filesystem::path& path, ILogger::Level threshold, Body body)
{
    {
        // The inner block ends the logger's life before the file is read; its teardown writes what
        // is still queued.
        Logger logger(threshold, ILogger::File, path.wstring());
        // Construction has two steps, and final_construct reports whether the logger can be used.
        // An ASSERT is not possible here, since it returns without a value and this function
        // returns a string.
        EXPECT_TRUE(logger.final_construct());
        body(logger);
    }
    return read_file(path);
}

// Matches 19 characters: 10 for the date, a space and 8 for the time. The tests cut lines at this
// index to leave out the part that changes from run to run.
const std::regex kStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

} // namespace

class LoggerFile : public testsupport::TempDirTest {};

TEST_F(LoggerFile, LineFormatAndThreshold)
{
    // The level is an int so that a row can use 7, for which there is no tag.
    struct Case {
        ILogger::Level threshold;
        int level;
        const char* expected_suffix; // empty: nothing written
    };
    const Case cases[] = {
        {ILogger::Info, ILogger::Debug, ""},
        {ILogger::Info, ILogger::Info, " [Info] hello\n"},
        {ILogger::Info, ILogger::Warning, " [Warning] hello\n"},
        {ILogger::Info, ILogger::Error, " [Error] hello\n"},
        {ILogger::Info, ILogger::Critical, " [Critical] hello\n"},
        {ILogger::Debug, ILogger::Debug, " [Debug] hello\n"},
        {ILogger::Error, ILogger::Warning, ""},
        {ILogger::Info, 7, " hello\n"}, // outside the tag table, above the threshold: no tag
    };
    int n = 0;
    for (const auto& c : cases) {
        // Loggers append to an existing file, so each case needs its own or it would see the lines
        // of earlier cases.
        const auto path = temp.path() / ("case" + std::to_string(n++) + ".log");
        const std::string text = log_to_file(path, c.threshold, [&](Logger& logger) {
            logger.log_message(static_cast<ILogger::Level>(c.level), L"hello");
        });
        SCOPED_TRACE("level " + std::to_string(c.level) + " threshold " + std::to_string(c.threshold));
        if (std::string(c.expected_suffix).empty()) {
            EXPECT_EQ(text, "");
            continue;
        }
        // Must stop the test if the line is too short, because substr(19) would throw on a text of
        // fewer than 19 characters.
        ASSERT_GE(text.size(), 19u);
        EXPECT_TRUE(std::regex_match(text.substr(0, 19), kStamp)) << text;
        EXPECT_EQ(text.substr(19), c.expected_suffix);
    }
}

TEST_F(LoggerFile, NarrowAndWideOverloadsWriteTheSameBytes)
{
    const std::string narrow = log_to_file(temp.path() / "n.log", ILogger::Info, [](Logger& logger) {
        logger.log_message(ILogger::Info, std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    });
    const std::string wide = log_to_file(temp.path() / "w.log", ILogger::Info, [](Logger& logger) {
        logger.log_message(ILogger::Info, std::wstring(L"caf\u00E9 \U0001F600"));
    });
    // Only the part after the time stamp is compared, as the two runs may fall into different
    // seconds.
    EXPECT_EQ(narrow.substr(19), wide.substr(19));
    EXPECT_EQ(narrow.substr(19), " [Info] caf\xC3\xA9 \xF0\x9F\x98\x80\n");
}

TEST_F(LoggerFile, MalformedTextIsWrittenWithReplacementCharacters)
{
    const std::string text = log_to_file(temp.path() / "bad.log", ILogger::Info, [](Logger& logger) {
        // The byte E9 announces a longer sequence, but z follows; the wide text below has a lone
        // surrogate. transform_to throws on such input, but logging must not, so each bad unit
        // becomes U+FFFD, in UTF-8 EF BF BD, and the call still returns Completion.
        EXPECT_EQ(logger.log_message(ILogger::Info, std::string("a\xE9z")), Completion);
        EXPECT_EQ(logger.log_message(ILogger::Info, std::wstring(L"b") + wchar_t(0xD800) + L"y"), Completion);
        // A later entry shows that the malformed ones did not stop the writing.
        logger.log_message(ILogger::Info, std::string("after"));
    });
    EXPECT_NE(text.find(" [Info] a\xEF\xBF\xBDz\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" [Info] b\xEF\xBF\xBDy\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" [Info] after\n"), std::string::npos) << text;
}

TEST_F(LoggerFile, EntriesQueuedBeforeTeardownAreWrittenInOrder)
{
    const std::string text = log_to_file(temp.path() / "late.log", ILogger::Info, [](Logger& logger) {
        for (int i = 0; i < 100; ++i)
            logger.log_message(ILogger::Info, "line " + std::to_string(i));
    });
    size_t at = 0;
    for (int i = 0; i < 100; ++i) {
        at = text.find(" [Info] line " + std::to_string(i) + "\n", at);
        ASSERT_NE(at, std::string::npos) << "line " << i;
    }
}

TEST_F(LoggerFile, SecondLoggerAppendsToTheSameFile)
{
    const auto path = temp.path() / "same.log";
    // The first logger is gone before the second opens the file, so its line survives only if the
    // file is appended to and not truncated.
    log_to_file(path, ILogger::Info, [](Logger& logger) { logger.log_message(ILogger::Info, "first"); });
    const std::string text =
        log_to_file(path, ILogger::Info, [](Logger& logger) { logger.log_message(ILogger::Info, "second"); });
    const auto first = text.find(" [Info] first\n");
    const auto second = text.find(" [Info] second\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST_F(LoggerFile, FlushOfAnEmptyQueueIsAborted)
{
    Logger logger(ILogger::Info, ILogger::File, (temp.path() / "e.log").wstring());
    ASSERT_TRUE(logger.final_construct());
    // Ends the writing thread first. Otherwise it could take the entry logged below before flush()
    // runs, and flush() would find the queue empty and return Aborted.
    logger.wait_for_logger_thread_exit();
    EXPECT_EQ(logger.flush(), Aborted);
    logger.log_message(ILogger::Info, "x");
    EXPECT_EQ(logger.flush(), Completion);
}

TEST_F(LoggerFile, AFolderInPlaceOfTheFileFailsConstruction)
{
    // A folder with the log file's name cannot be opened for writing. The factory function then
    // returns null instead of a logger that loses its entries.
    std::filesystem::create_directories(temp.path() / "dir.log");
    EXPECT_EQ(ILogger::instance(ILogger::Info, ILogger::File, (temp.path() / "dir.log").wstring()), nullptr);
}

TEST(LoggerFormat, FormatEntryAndTimeToString)
{
    // final_construct is not called, as formatting needs no open output.
    Logger logger(ILogger::Info, ILogger::Console, L"");
    auto entry = std::make_shared<BaseLogger::LogEntry>(ILogger::Warning, L"disk low", L"2024-03-07 14:05:09");
    EXPECT_EQ(logger.format_entry(entry->timestamp, entry), L"2024-03-07 14:05:09 [Warning] disk low\n");
    // Line ends the caller brought along leave no empty line behind.
    entry->text = L"listening on port 9724\n\n";
    EXPECT_EQ(logger.format_entry(entry->timestamp, entry), L"2024-03-07 14:05:09 [Warning] listening on port 9724\n");
    // Only line ends at the very end are removed, the carriage return included; the break inside
    // the text stays, and one line end is added.
    entry->text = L"two\nlines\r\n";
    EXPECT_EQ(logger.format_entry(entry->timestamp, entry), L"2024-03-07 14:05:09 [Warning] two\nlines\n");

    std::tm march {};
    // std::tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
    march.tm_year = 124;
    march.tm_mon = 2;
    march.tm_mday = 7;
    EXPECT_EQ(time_to_string("%m-%d-%Y", &march), "03-07-2024");
    // A result of 120 characters is too long and comes back empty, not cut short.
    EXPECT_EQ(time_to_string(std::string(120, 'x').c_str(), &march), "");
}

class LoggerProcess : public testsupport::XdgHomeTest {
protected:
    // The factory holds its logger for the whole process, so without this the next test would get
    // one that writes to this test's folder.
    void TearDown() override { ClassFactory::release_logger(); }
};

TEST_F(LoggerProcess, DailyFileInTheVersionedFolderChain)
{
    // Drops a logger left from earlier use, so that the next call creates one with this test's
    // environment.
    ClassFactory::release_logger();
    auto logger = ClassFactory::instance_logger();
    ASSERT_NE(logger, nullptr);
    EXPECT_FALSE(ClassFactory::logger_fell_back());
    logger->log_message(ILogger::Info, "into the daily file");
    // Both owners have to let go, this pointer and the factory, before the logger is destroyed and
    // the file is complete.
    logger.reset();
    ClassFactory::release_logger();

    const auto folder = state_home() / "Veyra" / ("Kavrin " + VeyraKavrinVersion()) / "logs";
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // The mask leaves only the write bit for others, 0002. Modes such as 0755 or 0700 pass,
    // whatever the umask removed, and 0777 fails.
    EXPECT_EQ(info.st_mode & 0777 & ~0775u, 0u);

    std::string file_name;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        file_name = entry.path().filename().string();
    EXPECT_TRUE(std::regex_match(file_name, std::regex(R"(Veyra Kavrin \d{2}-\d{2}-\d{4}\.log)"))) << file_name;
    EXPECT_NE(read_file(folder / file_name).find(" [Info] into the daily file\n"), std::string::npos);
}

TEST_F(LoggerProcess, FallsBackToTheConsoleWhenTheFolderCannotBeMade)
{
    ClassFactory::release_logger();
    temp.write("blocker", "a file where a folder should be");
    // The state folder now names a regular file. No folder can be created below a file, not even
    // by root, so this fails where a permission bit might not.
    env.set("XDG_STATE_HOME", (temp.path() / "blocker").string());
    auto first = ClassFactory::instance_logger();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(ClassFactory::logger_fell_back());
    EXPECT_EQ(first->log_message(ILogger::Info, "still usable"), Completion);
    // The failure is remembered: later calls get the same logger, not a new attempt.
    EXPECT_EQ(ClassFactory::instance_logger(), first);
}

TEST_F(LoggerFile, TeardownDoesNotWaitOutTheFlushPause)
{
    // Each teardown used to sit out the rest of a 500 ms pause; ten in a row took five seconds.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        const std::string text = log_to_file(temp.path() / ("t" + std::to_string(i) + ".log"), ILogger::Info,
                                             [](Logger& logger) { logger.log_message(ILogger::Info, "last words"); });
        EXPECT_NE(text.find(" [Info] last words\n"), std::string::npos);
    }
    // The limit is half of the five seconds that ten full pauses would take, which leaves room for
    // a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(LoggerFile, OnlyALeadingTildeIsTheHome)
{
    testsupport::ScopedEnv env;
    env.set("HOME", (temp.path() / "home").string());
    // Tildes inside a folder name and before the extension are ordinary characters; expanding them
    // would send the file to another place.
    const auto inner = temp.path() / "a~b" / "x~.log";
    log_to_file(inner, ILogger::Info, [](Logger& logger) { logger.log_message(ILogger::Info, "inner"); });
    EXPECT_NE(read_file(inner).find("inner"), std::string::npos);

    // The first tilde becomes the home folder set above, while the one that starts the file name
    // stays.
    Logger logger(ILogger::Info, ILogger::File, L"~/logs/~h.log");
    ASSERT_TRUE(logger.final_construct());
    logger.log_message(ILogger::Info, "home");
    // The logger is still alive when the file is read, so its thread is ended and the remaining
    // entries are flushed by hand. The result of flush() is not checked, because the thread may
    // already have written the entry and left the queue empty.
    logger.wait_for_logger_thread_exit();
    logger.flush();
    EXPECT_NE(read_file(temp.path() / "home" / "logs" / "~h.log").find("home"), std::string::npos);
}

TEST_F(LoggerProcess, TheFirstRunWithoutSettingsIsNoError)
{
    ClassFactory::release_logger();
    // ClassFactory keeps its settings for the process: this program's first use must be here.
    ClassFactory::instance_settings();
    // Destroys the logger so that what was logged while the settings were loaded is in the file
    // before it is read.
    ClassFactory::release_logger();
    const auto folder = state_home() / "Veyra" / ("Kavrin " + VeyraKavrinVersion()) / "logs";
    std::string text;
    // Joins all files in the folder, so the test does not depend on the dated name and also holds
    // if the date changes during the run.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        text += read_file(entry.path());
    EXPECT_EQ(text.find("[Error]"), std::string::npos) << text;
    EXPECT_NE(text.find("[Info] No persistent settings file yet"), std::string::npos) << text;
}
