#include "run/startup.h"

#include "msgbase/kit.h"
#include "outbound/outbound_packets.h"
#include "support/memory.h"
#include "support/messages.h"
#include "run/run_context.h"
#include "support/platform.h"

namespace ulvane {

void open_message_base(RunContext& ctx) {
  if (!ctx.seenby_list.create(kSeenbyCapacity)) return;
  if (!ctx.path_list.create(kPathCapacity)) return;

  size_t size = static_cast<size_t>(ctx.options.main_buffer_size);
  PacketReader& reader = ctx.reader;
  reader.init();
  reader.set_buffer_size(size);

  ctx.main_buffer = allocate_owned<char>(size);
  if (!ctx.main_buffer) return;
  reader.use_buffer(ctx.main_buffer.get());
  reader.prepare();
  if (error_flag) return;

  msgapi::MsgApiSetup setup;
  setup.required_version = 0;
  setup.default_zone = static_cast<uint16_t>(ctx.setup->main_address.zone);
  if (msgapi::open_kit(setup) != 0) {
    post_message(code::MPR001, static_cast<int>(msgapi::msgapierr));
    return;
  }
  ctx.kit_open = true;

  if (ctx.options.input_buffer_size > 0) {
    size_t input = static_cast<size_t>(ctx.options.input_buffer_size);
    ctx.input_buffer = allocate_owned<char>(input);
    if (!ctx.input_buffer) return;
    reader.set_input_buffer(ctx.input_buffer.get(), input);
  }
  ctx.message_total = 0;
  ctx.start_time = platform::now();
}

void close_message_base(RunContext& ctx) {
  if (ctx.outbound) ctx.outbound->close();
  if (ctx.areas) ctx.areas->close_all();
  if (ctx.kit_open) msgapi::close_kit();
  ctx.kit_open = false;
}

}  // namespace ulvane
