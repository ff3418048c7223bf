// Version record of the face-feature library.
#include "pmjb.h"

namespace {
const PMJB_Version kVersion = {3, 0, 3000, 84, "3.0.3000.84", "11/18/2013",
                               "libvireliq face feature points"};
}

extern "C" const PMJB_Version* Pelinor_Jestine_GetVersion(void) { return &kVersion; }
