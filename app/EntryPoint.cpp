// The display service's entry.
#include "shell/ClassFactory.h"

int main(int, char**)
{
    ClassFactory::init_sentry();
    auto logger = ClassFactory::instance_logger();
    logger->log_message(ILogger::Info, "Veyra Kavrin " + VeyraKavrinVersion() + " started");
    ClassFactory::stop_sentry();
    logger.reset();
    ClassFactory::release_logger();
    return 0;
}
