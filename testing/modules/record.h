// The device record as the test modules see it: the one shared declaration.
#pragma once

#include "cm_CMBaseUtils/records/DeviceInfo.h"

#define TM_EXPORT __attribute__((visibility("default")))
