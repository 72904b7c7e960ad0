// The composition root of the fuzz targets: the only service the parsers ask of it is the
// process logger, which here drops every line.
#include "core/ProcessLogger.h"
#include "shell/ClassFactory.h"

namespace {

class DroppingLogger : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level, const std::wstring&) override { return Completion; }
    Results log_message(Level, const std::string&) override { return Completion; }
    Results flush() override { return Completion; }
};

// Before any target's first input; linked into each target as an object, so it always runs.
const bool dropping_logger_installed = [] {
    set_process_logger_maker([] { return MadeLogger{std::make_shared<DroppingLogger>()}; });
    return true;
}();

} // namespace

std::shared_ptr<ILogger> ClassFactory::instance_logger(ILogger::Level, ILogger::Destination, std::wstring)
{
    return process_logger();
}
