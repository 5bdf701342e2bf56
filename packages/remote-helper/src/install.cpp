#include "install.h"

#include "jsonrpc.h"

namespace ivra {

Result<json::Value> uninstall_plan_method(const json::Value&) { return host_error("not available yet"); }
Result<json::Value> uninstall_apply_method(const json::Value&) { return host_error("not available yet"); }

}  // namespace ivra
