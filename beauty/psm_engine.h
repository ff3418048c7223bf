// Inside of the beautification engine: helpers the detection stages and the processing
// chain share with the record calls.
#ifndef VL_BEAUTY_PSM_ENGINE_H
#define VL_BEAUTY_PSM_ENGINE_H

#include "psm.h"

#ifdef __cplusplus
extern "C" {
#endif

// Clears the step flags; every process call starts with it, so that a flag tells that
// its step succeeded in that call and not in some earlier one.
void psmResultClear(PSM_ENGINE* engine);
// 1 when the accepted parameter record carries model data for the outline locator.
int32_t psmHasModelData(const PSM_ENGINE* engine);

#ifdef __cplusplus
}
#endif

#endif
