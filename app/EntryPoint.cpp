// The display service's entry.
#include <string>
#include <vector>

#include "shell/ClassFactory.h"
#include "shell/ProgramEntry.h"

int main(int argc, char** argv)
{
    run_main(std::vector<std::string>(argv, argv + argc), platform_program_hooks());
    ClassFactory::end_process();
    return 0;
}
