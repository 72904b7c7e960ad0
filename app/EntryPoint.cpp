// The display service's entry.
#include <iostream>
#include <string>
#include <vector>

#include "shell/ClassFactory.h"
#include "shell/ProgramEntry.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv, argv + argc);
    // --help, --version and a mistyped option are answered before anything starts.
    if (const auto answered = answer_command_line(args, std::cout, std::cerr))
        return *answered;
    ClassFactory::set_exit_status(run_main(args, platform_program_hooks()));
    ClassFactory::end_process();
    return 0;
}
