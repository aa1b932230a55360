// Creation of the action executors the controller drives. Each returns a
// new executor owned by the caller, or null when it cannot be allocated.
#pragma once

#include <string>

class CDeviceActionExecutor;

// The inventory executor (action 0) and the update executor (action 1),
// each writing its result document to the given name ("" = standard output).
CDeviceActionExecutor *CreateInventoryExecutor(std::string outputFile);
CDeviceActionExecutor *CreateUpdateExecutor(std::string outputFile);
