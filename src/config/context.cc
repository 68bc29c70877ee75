/*
 * Holds one process-wide AppContext: app_context() creates it when absent, while a RunContextScope
 * installs a fresh one and drops it at its end.
 */
#include "config/context.h"

namespace kithsail::config {

namespace {
std::unique_ptr<AppContext> g_context;
}  // namespace

AppContext& app_context() {
  if (!g_context) g_context = std::make_unique<AppContext>();
  return *g_context;
}

AppContext* current_context() { return g_context.get(); }

RunContextScope::RunContextScope() { g_context = std::make_unique<AppContext>(); }
RunContextScope::~RunContextScope() { g_context.reset(); }

}  // namespace kithsail::config
