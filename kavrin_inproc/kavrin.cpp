// The in-process library carries the whole engine; its exported C interface is not built yet.
#include "shell/ClassFactory.h"
