// The install layout, the manifest, install and uninstall.
#pragma once

#include <string>
#include <vector>

#include "json.h"
#include "result.h"

namespace ivra {

// The handlers of uninstall.plan and uninstall.apply.
Result<json::Value> uninstall_plan_method(const json::Value& params);
Result<json::Value> uninstall_apply_method(const json::Value& params);

}  // namespace ivra
