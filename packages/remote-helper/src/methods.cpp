#include "methods.h"

#include <string>

#include "fsops.h"
#include "hello.h"
#include "install.h"
#include "jsonrpc.h"

namespace ivra {
namespace {

const Method METHODS[] = {
    {"hello", [](const json::Value&, ServeSession&) -> Result<json::Value> { return hello(); }},
    {"fs.list", [](const json::Value& p, ServeSession&) { return list_dir(p); }},
    {"fs.stat", [](const json::Value& p, ServeSession&) { return stat_path(p); }},
    {"fs.read", [](const json::Value& p, ServeSession&) { return read_file(p); }},
    {"stats.get", [](const json::Value& p, ServeSession& s) { return stats::stats_get(p, s.cpu_baseline); }},
    {"stats.subscribe",
     [](const json::Value& p, ServeSession& s) { return stats::stats_subscribe(p, s.subscription, s.output); }},
    {"uninstall.plan", [](const json::Value& p, ServeSession&) { return uninstall_plan_method(p); }},
    {"uninstall.apply", [](const json::Value& p, ServeSession&) { return uninstall_apply_method(p); }},
};

}  // namespace

std::vector<std::string_view> method_names() {
  std::vector<std::string_view> names;
  for (const Method& m : METHODS) names.push_back(m.name);
  return names;
}

Result<json::Value> dispatch(ServeSession& session, std::string_view method, const json::Value& params) {
  if (params.is_array()) {
    return params_error("params must be an object; positional params are not supported");
  }
  for (const Method& m : METHODS) {
    if (m.name == method) return m.handler(params, session);
  }
  return RpcError{code::METHOD_NOT_FOUND, "unknown method: " + std::string(method), std::nullopt};
}

}  // namespace ivra
