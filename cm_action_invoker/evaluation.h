// The public face of the package evaluation subsystem (library
// cm_evaluation): the package, inventory and execution documents, the
// plug-in configuration, validation and version comparison, the inventory
// run and the child runner. The package program reaches the subsystem
// through this header only.
#pragma once

#include "cm_action_invoker/action_invoker.h"
#include "cm_action_invoker/cm_cmd_execute.h"
#include "cm_action_invoker/cm_validation_module.h"
#include "cm_action_invoker/dependency_check.h"
#include "cm_action_invoker/installed_versions.h"
#include "cm_action_invoker/inventory_run.h"
#include "cm_context_evaluator/package_update_elements.h"
#include "cm_context_evaluator/update.h"
#include "cm_rvxconfig_evaluator/rvx_config.h"
