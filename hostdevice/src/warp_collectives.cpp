// Warp collectives: a rendezvous of exactly the lanes of the mask, completed by the last lane to
// arrive, which computes every lane's answer. Partial masks, several concurrent groups in one warp
// and divergent code all follow from that; a lane that cannot come is reported, not waited for.
#include <cstdio>
#include <cstring>

#include "block_state.h"

namespace hostdevice {
namespace detail {

// Names an operation for the fault messages of warp_op. The reductions have no case of their own,
// so all of them come out as the one default name.
const char* op_name(WarpOp op) {
  switch (op) {
    case WarpOp::sync: return "__syncwarp";
    case WarpOp::shfl_idx: return "__shfl_sync";
    case WarpOp::shfl_up: return "__shfl_up_sync";
    case WarpOp::shfl_down: return "__shfl_down_sync";
    case WarpOp::shfl_xor: return "__shfl_xor_sync";
    case WarpOp::ballot: return "__ballot_sync";
    case WarpOp::any: return "__any_sync";
    case WarpOp::all: return "__all_sync";
    case WarpOp::match_any: return "__match_any_sync";
    case WarpOp::match_all: return "__match_all_sync";
    case WarpOp::exchange: return "warp exchange";
    default: return "__reduce_sync";
  }
}

namespace {

// Runs in the last lane to arrive, while the others of the mask are suspended inside warp_op, so
// their `in` and `out` pointers still hold. It answers all lanes in one pass, then makes the
// waiting ones ready.
void complete_warp_op(Block& b, WarpState& ws, std::size_t index, DThread* caller) {
  // Copied by value, since the erase would leave a reference into `pending` dangling. With the
  // entry gone, the same lanes can meet again under the same mask.
  const PendingOp op = ws.pending[index];
  ws.pending.erase(ws.pending.begin() + static_cast<std::ptrdiff_t>(index));
  const unsigned mask = op.mask;
  auto each = [&](auto&& fn) {
    // Lowest lane first, as m & (m - 1) clears the lowest set bit: mask 0x0A visits lane 1, then
    // lane 3.
    for (unsigned m = mask; m != 0; m &= m - 1) fn(static_cast<unsigned>(__builtin_ctz(m)));
  };
  // Widens an operand to 64 bits with zeros above it, so that operands of fewer than 8 bytes
  // compare by their own bytes only.
  auto value_of = [&](unsigned lane) -> std::uint64_t {
    std::uint64_t v = 0;
    std::memcpy(&v, ws.lanes[lane]->in, op.bytes < 8 ? op.bytes : 8);
    return v;
  };
  const unsigned width = static_cast<unsigned>(op.width);
  switch (op.op) {
    case WarpOp::sync: break;
    case WarpOp::shfl_idx:
    case WarpOp::shfl_up:
    case WarpOp::shfl_down:
    case WarpOp::shfl_xor:
      each([&](unsigned l) {
        DThread* t = ws.lanes[l];
        // The first lane of this lane's group of `width`. With width 8, lane 13 has seg 8: index
        // 10 reads lane 8 + (10 & 7) = 10, while lane 9 shuffling up by 2 would reach 7, below
        // seg, and so keeps its own value.
        const unsigned seg = l & ~(width - 1);
        long src = l;
        switch (op.op) {
          case WarpOp::shfl_idx: src = seg + (static_cast<unsigned>(t->arg) & (width - 1)); break;
          case WarpOp::shfl_up: src = static_cast<long>(l) - t->arg < static_cast<long>(seg) ? l : l - t->arg; break;
          case WarpOp::shfl_down: src = l + t->arg >= seg + width ? l : l + t->arg; break;
          default: src = (l ^ static_cast<unsigned>(t->arg)) >= seg + width ? l : (l ^ static_cast<unsigned>(t->arg)); break;
        }
        // A source lane outside the mask has no defined value on the device: hand out poison, so a
        // result that depends on it shows (NaN, -1) instead of quietly looking plausible.
        if ((mask & (1u << src)) == 0) {
          std::memset(t->out, 0xFF, op.bytes);
          return;
        }
        // Copied straight from lane to lane with no staging, so no lane's `out` may overlap an
        // `in` that is still to be read.
        std::memcpy(t->out, ws.lanes[src]->in, op.bytes);
      });
      break;
    case WarpOp::ballot:
    case WarpOp::any:
    case WarpOp::all: {
      unsigned votes = 0;
      each([&](unsigned l) {
        if (*static_cast<const int*>(ws.lanes[l]->in) != 0) votes |= 1u << l;
      });
      // With mask 0x0B and lanes 0 and 3 voting nonzero, votes is 0x09: ballot gives 0x09, any
      // gives 1 and all gives 0.
      const unsigned r = op.op == WarpOp::ballot ? votes : op.op == WarpOp::any ? (votes != 0) : (votes == mask);
      each([&](unsigned l) { ws.lanes[l]->result = r; });
      break;
    }
    // Each lane gets the set of lanes that hold its value, itself included: values 7, 7, 5 in
    // lanes 0 to 2 give 0x3, 0x3, 0x4.
    case WarpOp::match_any:
      each([&](unsigned l) {
        unsigned same = 0;
        const std::uint64_t v = value_of(l);
        each([&](unsigned o) {
          if (value_of(o) == v) same |= 1u << o;
        });
        ws.lanes[l]->result = same;
      });
      break;
    // Comparing with the lowest lane is enough, as equality carries over. Here `out` receives an
    // int flag, not an operand.
    case WarpOp::match_all: {
      const std::uint64_t v = value_of(static_cast<unsigned>(__builtin_ctz(mask)));
      bool all = true;
      each([&](unsigned l) { all = all && value_of(l) == v; });
      each([&](unsigned l) {
        ws.lanes[l]->result = all ? mask : 0;
        *static_cast<int*>(ws.lanes[l]->out) = all ? 1 : 0;
      });
      break;
    }
    case WarpOp::exchange: {
      // Gather once, then hand every lane the whole row (one copy per lane for a full warp).
      std::vector<unsigned char>& row = b.exchange_row;
      // One slot per lane number, whatever the mask. The buffer is reused, so slots of lanes
      // outside a partial mask may hold old bytes; those are not copied out, and the caller's
      // slots for them stay untouched.
      row.resize(32 * op.bytes);
      each([&](unsigned o) { std::memcpy(row.data() + o * op.bytes, ws.lanes[o]->in, op.bytes); });
      each([&](unsigned l) {
        auto* dst = static_cast<unsigned char*>(ws.lanes[l]->out);
        if (mask == 0xffffffffu) std::memcpy(dst, row.data(), 32 * op.bytes);
        else each([&](unsigned o) { std::memcpy(dst + o * op.bytes, row.data() + o * op.bytes, op.bytes); });
      });
      break;
    }
    default: {
      // Operands are read as 4 raw bytes. The first lane seeds the accumulator, so minimum and AND
      // need no neutral start value, and unsigned addition wraps modulo 2^32.
      std::uint32_t acc = 0;
      bool first = true;
      each([&](unsigned l) {
        std::uint32_t v;
        std::memcpy(&v, ws.lanes[l]->in, 4);
        if (first) {
          acc = v;
          first = false;
          return;
        }
        switch (op.op) {
          case WarpOp::reduce_add: acc += v; break;
          case WarpOp::reduce_min: acc = v < acc ? v : acc; break;
          case WarpOp::reduce_max: acc = v > acc ? v : acc; break;
          // The same bits order differently when signed: of 0xffffffff and 1, this keeps
          // 0xffffffff (-1), where reduce_min keeps 1.
          case WarpOp::reduce_min_signed:
            acc = static_cast<std::int32_t>(v) < static_cast<std::int32_t>(acc) ? v : acc;
            break;
          case WarpOp::reduce_max_signed:
            acc = static_cast<std::int32_t>(v) > static_cast<std::int32_t>(acc) ? v : acc;
            break;
          case WarpOp::reduce_and: acc &= v; break;
          case WarpOp::reduce_or: acc |= v; break;
          default: acc ^= v; break;
        }
      });
      each([&](unsigned l) { ws.lanes[l]->result = acc; });
      break;
    }
  }
  // The caller never suspended, so it must not be queued again; warp_op sets its state back to
  // running.
  each([&](unsigned l) {
    if (ws.lanes[l] != caller) make_ready(b, ws.lanes[l]);
  });
}

}  // namespace

// Each lane posts its operands in its DThread and joins the pending entry for its mask. The last
// one completes the operation and returns directly; the others suspend and find their answer in
// `result`, which stays 0 for operations that answer through `out` alone.
unsigned warp_op(WarpOp op, unsigned mask, const void* in, void* out, std::size_t bytes, int arg, int width) {
  SchedulerAccesses unwatched;
  Worker& wk = worker();
  DThread* t = wk.current;
  if (t == nullptr) return 0;
  Block& b = wk.block;
  WarpState& ws = b.warps[t->warp];
  const unsigned bit = 1u << t->lane;
  char buf[200];
  // This also turns away an empty mask, on which the count of trailing zeros in match_all would be
  // undefined.
  if ((mask & bit) == 0) {
    std::snprintf(buf, sizeof buf, "%s with mask 0x%08x that does not name the calling lane %u", op_name(op), mask,
                  t->lane);
    fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
  }
  // The segment arithmetic masks with width - 1, which works only for powers of two.
  if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
    std::snprintf(buf, sizeof buf, "%s with width %d (not a power of two up to 32)", op_name(op), width);
    fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
  }
  // Such a lane would never arrive and the others would wait forever. With exists 0x0F, exited
  // 0x02 and mask 0x13, the message names 0x12.
  if ((mask & ~ws.exists) != 0 || (mask & ws.exited) != 0) {
    std::snprintf(buf, sizeof buf, "%s with mask 0x%08x names lanes 0x%08x that have exited or do not exist",
                  op_name(op), mask, mask & (~ws.exists | ws.exited));
    fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
  }
  std::size_t index = ws.pending.size();
  // Groups are told apart by their exact mask, so a warp has at most one pending entry per mask.
  for (std::size_t i = 0; i < ws.pending.size(); ++i)
    if (ws.pending[i].mask == mask) index = i;
  if (index == ws.pending.size()) {
    ws.pending.push_back(PendingOp{mask, op, bytes, width, 0, b.next_token++});
  } else {
    const PendingOp& p = ws.pending[index];
    // `arg` is left out on purpose of this comparison: lanes of one shuffle may each pass their
    // own.
    if (p.op != op || p.bytes != bytes || p.width != width) {
      std::snprintf(buf, sizeof buf, "lanes of mask 0x%08x meet in different collectives: %s and %s", mask,
                    op_name(p.op), op_name(op));
      fault_and_unwind(b, cudaErrorLaunchFailure, describe_thread(b, *t) + ": " + buf);
    }
  }
  t->op = op;
  t->mask = mask;
  t->in = in;
  t->out = out;
  t->bytes = bytes;
  t->arg = arg;
  t->width = width;
  t->result = 0;
  t->state = TState::warp;
  ws.pending[index].arrived |= bit;
  // Taken before completion erases the entry. It points into the block, not into `pending`, so it
  // stays valid afterwards.
  const char* const sync = &b.warp_sync[ws.pending[index].sync_token % sizeof b.warp_sync];
  if (ws.pending[index].arrived == mask) {
    // The last to arrive reads every lane's value and writes every lane's answer.
    device_thread_acquire(sync);
    complete_warp_op(b, ws, index, t);
    device_thread_release(sync);
    t->state = TState::running;
    return t->result;
  }
  // Released before suspending, to pair with the last lane's acquire before it reads the operands;
  // the acquire after waking pairs with its release once the answers are written.
  device_thread_release(sync);
  suspend(wk, t);
  device_thread_acquire(sync);
  return t->result;
}

// Reports the calling lane alone, not the lanes running beside it: lane 5 gets 0x20. Outside a
// device thread the answer is 1, as for lane 0.
unsigned active_mask() {
  Worker& wk = worker();
  DThread* t = wk.current;
  return t == nullptr ? 1u : 1u << t->lane;
}
}  // namespace detail
}  // namespace hostdevice
