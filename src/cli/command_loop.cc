/*
 * Drives one command's coroutine to its end on a loop local to the call.
 */
#include "cli/command_loop.h"

#include "async/loop.h"
#include "async/signals.h"

namespace kithsail::cli {

void run_command_loop(const std::function<async::Task<void>(async::Connector&)>& main,
                      Interrupts interrupts) {
  async::EventLoop loop;
  // Built on the loop and declared after it, so the connector is destroyed first.
  async::Connector connector(loop);
  if (interrupts == Interrupts::cancel_work)
    loop.run(async::interruptible(main(connector)));
  else
    loop.run(main(connector));
}

jobs::pairs::StorageSource command_source(config::AppContext& ctx, async::Connector& connector) {
  return {&connector, ctx.env, &ctx.prompts};
}

}  // namespace kithsail::cli
