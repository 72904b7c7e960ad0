// The composition root of the fuzz targets: the only service the parsers ask of it is the
// process logger, which here drops every line.
#include "shell/ClassFactory.h"

namespace {

class DroppingLogger : public ILogger {
public:
    bool final_construct() override { return true; }
    Results log_message(Level, const std::wstring&) override { return Completion; }
    Results log_message(Level, const std::string&) override { return Completion; }
    Results flush() override { return Completion; }
};

} // namespace

std::shared_ptr<ILogger> ClassFactory::instance_logger(ILogger::Level, ILogger::Destination, std::wstring)
{
    static const auto logger = std::make_shared<DroppingLogger>();
    return logger;
}

std::string VeyraKavrinVersion()
{
    return "fuzz";
}
