// Placeholder entry until the detection stages are in; refuses every request.
#include "pmjb.h"

extern "C" int32_t PMJB_FeatureDetect(MHandle, const PMJB_IMAGE*, PMJB_FEATUREPARAM*,
                                      AbortCallback, int32_t) {
    return PMJB_ERR_PARAM;
}
