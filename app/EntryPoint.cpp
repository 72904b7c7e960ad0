// The display service's entry.
#include "ClassFactory.h"

int main(int, char**)
{
    auto logger = ClassFactory::instance_logger();
    logger->log_message(ILogger::Info, "Veyra Kavrin " + VeyraKavrinVersion() + " started");
    logger.reset();
    ClassFactory::release_logger();
    return 0;
}
