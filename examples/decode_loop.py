"""A small transformer generating tokens one at a time, the way an inference engine drives quandrel.

Every step runs through the raw launchers on device memory and a stream the example owns:
embedding row copy, RMSNorm, absmax int8 quantization of the activations and int8 projections with
per-channel weight scales (`qgemm_perchannel_launch`), rotary embedding of the query and key heads,
KV append into a paged cache, paged decode attention with grouped-query heads, SwiGLU, residual adds,
the logit penalties over the last tokens and temperature, then a seeded top-k sampler.

The penalty and temperature step is captured into a CUDA graph after one warm-up step and replayed
for every later token. The rest of the step cannot be captured: the int8 quantization launcher and
the samplers wait for their stream and read results back (a scale, a token).

A teacher-forced pass then runs the same model through the CPU references over the generated tokens
and prints, for each step, the largest difference of its logits (as the sampler sees them) from the
device's.

Weights are random from a fixed seed; nothing is downloaded. Run it with the module on the path:
    python3 examples/decode_loop.py [--tokens N]
"""

import argparse
import os
import sys
import time
from dataclasses import dataclass

import numpy as np

import _quandrel as qd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

F32 = 4
I64 = 8


@dataclass(frozen=True)
class Config:
    vocab: int = 2048
    d_model: int = 128
    layers: int = 2
    hq: int = 4
    hkv: int = 2
    head_dim: int = 32
    ffn: int = 256
    page: int = 16
    tbl_width: int = 8  # 128 positions
    num_blocks: int = 11  # more pool blocks than one sequence uses, placed in a shuffled order
    theta: float = 10000.0
    eps: float = 1e-5
    top_k: int = 40
    temperature: float = 0.8
    repetition: float = 1.3
    presence: float = 0.2
    frequency: float = 0.1
    penalty_window: int = 32  # the penalties look at this many most recent tokens

    @property
    def qkv_rows(self):
        return (self.hq + 2 * self.hkv) * self.head_dim

    @property
    def max_positions(self):
        return self.page * self.tbl_width


def quantize_rows(w):
    """Per-row absmax int8 weights with their float32 scales (the scale rule of the int8 family)."""
    absmax = np.max(np.abs(w), axis=1)
    scale = np.where(absmax > 0, absmax / np.float32(127), np.float32(1)).astype(np.float32)
    q = np.clip(np.rint(w / scale[:, None]), -127, 127).astype(np.int8)
    return q, scale


class Weights:
    """Random weights from a fixed seed; projections int8 with per-output-row scales."""

    def __init__(self, cfg, seed=1234):
        rng = np.random.default_rng(seed)
        d = cfg.d_model

        def linear(rows, cols):
            return quantize_rows((rng.standard_normal((rows, cols)) / np.sqrt(cols)).astype(np.float32))

        def norm(n):
            return rng.uniform(0.8, 1.2, n).astype(np.float32)

        self.embedding = rng.standard_normal((cfg.vocab, d)).astype(np.float32)
        self.layers = []
        for _ in range(cfg.layers):
            self.layers.append({
                "attn_norm": norm(d),
                "wqkv": linear(cfg.qkv_rows, d),
                "wo": linear(d, cfg.hq * cfg.head_dim),
                "ffn_norm": norm(d),
                "w_gate_up": linear(2 * cfg.ffn, d),
                "w_down": linear(d, cfg.ffn),
            })
        self.final_norm = norm(d)
        self.lm_head = linear(cfg.vocab, d)
        # Pool blocks of the one sequence, in a shuffled order so that paging is visible.
        self.table = rng.permutation(cfg.num_blocks)[: cfg.tbl_width].astype(np.int32).reshape(1, -1)


def has_penalties():
    return hasattr(qd, "logit_penalties_launch")


def has_device_sampler():
    return hasattr(qd, "sample_topk_launch")


def penalty_ids(history, cfg):
    return list(history[-cfg.penalty_window:])


class CpuModel:
    """The model through the CPU references, one token at a time."""

    def __init__(self, cfg, weights):
        self.cfg, self.w = cfg, weights
        shape = (cfg.num_blocks, cfg.hkv, cfg.page, cfg.head_dim)
        self.k_pools = [np.zeros(shape, np.float32) for _ in weights.layers]
        self.v_pools = [np.zeros(shape, np.float32) for _ in weights.layers]

    codes = None  # a list to collect every projection's int8 activations in, when set

    def _project(self, x, wq):
        q, sb = wq
        qx, sa = qd.quantize_int8_cpu(x)
        if self.codes is not None:
            self.codes.append(qx)
        return qd.qgemm_perchannel_cpu(qx, q, sb, 1, q.shape[0], q.shape[1], sa).reshape(-1)

    def step(self, token, pos):
        """Logits of the next token after `token` at position `pos`."""
        cfg, w = self.cfg, self.w
        hd, nq, nk = cfg.head_dim, cfg.hq * cfg.head_dim, cfg.hkv * cfg.head_dim
        h = w.embedding[token].copy()
        for layer, k_pool, v_pool in zip(w.layers, self.k_pools, self.v_pools):
            x = qd.rmsnorm_cpu(h, layer["attn_norm"], None, cfg.eps)
            qkv = self._project(x, layer["wqkv"])
            heads = qkv.reshape(-1, hd)
            for i in range(cfg.hq + cfg.hkv):  # every head at the same position
                heads[i] = qd.rope_cpu(True, heads[i:i + 1], None, cfg.theta, pos)[0][0]
            q = heads[: cfg.hq].reshape(1, cfg.hq, hd)
            k_new = qkv[nq:nq + nk].reshape(1, cfg.hkv, hd)
            v_new = qkv[nq + nk:].reshape(1, cfg.hkv, hd)
            qd.kv_append_paged_cpu(k_new, v_new, w.table, np.array([pos], np.int32), k_pool, v_pool,
                                   1, cfg.hkv, hd, cfg.page, cfg.tbl_width, cfg.num_blocks)
            attn = qd.attention_decode_paged_cpu(q, k_pool, v_pool, w.table, np.array([pos + 1], np.int32),
                                                 1, cfg.hq, cfg.hkv, cfg.page, cfg.tbl_width, cfg.num_blocks, hd)
            h = qd.add_cpu(h, self._project(attn.reshape(-1), layer["wo"]))
            x = qd.rmsnorm_cpu(h, layer["ffn_norm"], None, cfg.eps)
            gate_up = self._project(x, layer["w_gate_up"])
            act = qd.swiglu_cpu(gate_up[: cfg.ffn], gate_up[cfg.ffn:])
            h = qd.add_cpu(h, self._project(act, layer["w_down"]))
        x = qd.rmsnorm_cpu(h, w.final_norm, None, cfg.eps)
        return self._project(x, w.lm_head)

    def process(self, logits, history):
        """The logits the sampler sees: penalties over the recent tokens, then temperature."""
        cfg = self.cfg
        if has_penalties():
            logits = qd.logit_penalties_cpu(logits, penalty_ids(history, cfg), cfg.repetition, cfg.presence,
                                            cfg.frequency)
        return qd.temperature_cpu(logits, cfg.temperature)


class DeviceModel:
    """The model through the raw launchers on device memory and a stream of its own."""

    def __init__(self, cfg, weights, rt):
        self.cfg, self.rt = cfg, rt
        self.stream = rt.stream_create()
        self._owned = []
        d, hd = cfg.d_model, cfg.head_dim

        def upload(a):
            ptr = rt.upload(np.ascontiguousarray(a))
            self._owned.append(ptr)
            return ptr

        def alloc(nbytes):
            ptr = rt.malloc(nbytes)
            self._owned.append(ptr)
            return ptr

        def linear(wq):
            q, sb = wq
            return (upload(q), upload(sb), q.shape[0], q.shape[1])

        self.embedding = upload(weights.embedding)
        self.layers = [{
            "attn_norm": upload(layer["attn_norm"]),
            "wqkv": linear(layer["wqkv"]),
            "wo": linear(layer["wo"]),
            "ffn_norm": upload(layer["ffn_norm"]),
            "w_gate_up": linear(layer["w_gate_up"]),
            "w_down": linear(layer["w_down"]),
        } for layer in weights.layers]
        self.final_norm = upload(weights.final_norm)
        self.lm_head = linear(weights.lm_head)
        self.table = upload(weights.table)

        pool_bytes = cfg.num_blocks * cfg.hkv * cfg.page * hd * F32
        self.k_pools = [alloc(pool_bytes) for _ in weights.layers]
        self.v_pools = [alloc(pool_bytes) for _ in weights.layers]
        widest = max(cfg.vocab, cfg.qkv_rows, 2 * cfg.ffn)
        self.h = alloc(d * F32)
        self.h_next = alloc(d * F32)
        self.x = alloc(widest * F32)
        self.qx = alloc(widest)
        self.scale = alloc(F32)
        self.proj = alloc(widest * F32)
        self.attn = alloc(cfg.hq * hd * F32)
        self.act = alloc(cfg.ffn * F32)
        self.lens = alloc(2 * 4)  # [position to append at, rows to attend]
        self.logits = alloc(cfg.vocab * F32)
        self.penalised = alloc(cfg.vocab * F32)
        self.scaled = alloc(cfg.vocab * F32)
        self.ids = upload(np.full(cfg.penalty_window, -1, np.int64))  # ids outside the vocabulary are skipped
        self.graph = None
        self.graph_exec = None
        self.codes = None  # a list to collect every projection's int8 activations in, when set

    def close(self):
        rt = self.rt
        rt.stream_synchronize(self.stream)
        if self.graph_exec:
            rt.graph_exec_destroy(self.graph_exec)
            rt.graph_destroy(self.graph)
        for ptr in self._owned:
            rt.free(ptr)
        rt.stream_destroy(self.stream)

    def _project(self, src, k, linear, dst):
        """dst = int8(src) . W^T with per-row weight scales; the quantizer reads its scale back."""
        rt, s = self.rt, self.stream
        wq, sb, rows, cols = linear
        assert cols == k
        qd.quantize_launch(src, self.qx, self.scale, k, s)
        sa = np.empty(1, np.float32)
        rt.memcpy_d2h(sa, self.scale)
        if self.codes is not None:
            self.codes.append(rt.download(self.qx, (k,), np.int8))
        qd.qgemm_perchannel_launch(self.qx, wq, sb, dst, 1, rows, k, float(sa[0]), s)

    def forward(self, token, pos):
        """Enqueues the step of `token` at `pos`; the logits land in self.logits."""
        cfg, rt, s = self.cfg, self.rt, self.stream
        d, hd = cfg.d_model, cfg.head_dim
        nq, nk = cfg.hq * hd, cfg.hkv * hd
        rt.memcpy_h2d(self.lens, np.array([pos, pos + 1], np.int32))
        rt.memcpy_async(self.h, self.embedding + token * d * F32, d * F32, s)
        for i, layer in enumerate(self.layers):
            qd.rmsnorm_launch(self.h, layer["attn_norm"], None, self.x, 1, d, cfg.eps, s)
            self._project(self.x, d, layer["wqkv"], self.proj)
            for head in range(cfg.hq + cfg.hkv):
                ptr = self.proj + head * hd * F32
                qd.rope_launch(True, ptr, ptr, 1, hd, cfg.theta, pos, s)
            q, k_new, v_new = self.proj, self.proj + nq * F32, self.proj + (nq + nk) * F32
            qd.kv_append_paged_launch(k_new, v_new, self.table, self.lens, self.k_pools[i], self.v_pools[i],
                                      1, cfg.hkv, hd, cfg.page, cfg.tbl_width, s)
            qd.attention_decode_paged_launch(q, self.k_pools[i], self.v_pools[i], self.table, self.lens + 4,
                                             self.attn, 1, cfg.hq, cfg.hkv, cfg.page, cfg.tbl_width, hd, s)
            self._project(self.attn, nq, layer["wo"], self.proj)
            qd.add_launch(self.h, self.proj, self.h_next, d, s)
            self.h, self.h_next = self.h_next, self.h
            qd.rmsnorm_launch(self.h, layer["ffn_norm"], None, self.x, 1, d, cfg.eps, s)
            self._project(self.x, d, layer["w_gate_up"], self.proj)
            qd.swiglu_launch(self.proj, self.proj + cfg.ffn * F32, self.act, cfg.ffn, s)
            self._project(self.act, cfg.ffn, layer["w_down"], self.proj)
            qd.add_launch(self.h, self.proj, self.h_next, d, s)
            self.h, self.h_next = self.h_next, self.h
        qd.rmsnorm_launch(self.h, self.final_norm, None, self.x, 1, d, cfg.eps, s)
        self._project(self.x, d, self.lm_head, self.logits)

    def _enqueue_processing(self):
        cfg, s = self.cfg, self.stream
        src = self.logits
        if has_penalties():
            qd.logit_penalties_launch(self.logits, self.ids, self.penalised, cfg.vocab, cfg.penalty_window,
                                      cfg.repetition, cfg.presence, cfg.frequency, s)
            src = self.penalised
        qd.temperature_launch(src, self.scaled, cfg.vocab, cfg.temperature, s)

    def process(self):
        """Penalties and temperature into self.scaled: once directly (the warm-up that allocates what
        the penalties keep per vocabulary size), then captured once and replayed."""
        rt, s = self.rt, self.stream
        if self.graph_exec is None and getattr(self, "_warmed", False):
            rt.begin_capture(s)
            try:
                self._enqueue_processing()
            finally:
                self.graph = rt.end_capture(s)
            self.graph_exec = rt.graph_instantiate(self.graph)
        if self.graph_exec is not None:
            rt.graph_launch(self.graph_exec, s)
        else:
            self._enqueue_processing()
            self._warmed = True

    def record_token(self, token, count):
        """The token joins the penalty window (a ring of ids on the device)."""
        slot = count % self.cfg.penalty_window
        self.rt.memcpy_h2d(self.ids + slot * I64, np.array([token], np.int64))

    def sample(self, seed):
        cfg, rt, s = self.cfg, self.rt, self.stream
        if has_device_sampler():
            return qd.sample_topk_launch(self.scaled, cfg.vocab, cfg.top_k, 1.0, seed, s)
        scaled = np.empty(cfg.vocab, np.float32)
        rt.stream_synchronize(s)
        rt.memcpy_d2h(scaled, self.scaled)
        return qd.sample_topk_cpu(scaled, cfg.top_k, 1.0, seed)

    def scaled_logits(self):
        self.rt.stream_synchronize(self.stream)
        out = np.empty(self.cfg.vocab, np.float32)
        self.rt.memcpy_d2h(out, self.scaled)
        return out


def generate(model, prompt, new_tokens, seed, keep_logits=True):
    """Feeds the prompt one token at a time, then samples new_tokens; returns (tokens, the sampler's
    logits of every sampled step, seconds spent in the sampled steps)."""
    history = []
    logits = []
    for pos, token in enumerate(prompt[:-1]):  # the prompt fills the cache; nothing is sampled
        model.forward(token, pos)
        model.record_token(token, len(history))
        history.append(token)
    token = prompt[-1]
    start = time.perf_counter()
    for step in range(new_tokens):
        pos = len(history)
        model.forward(token, pos)
        model.record_token(token, len(history))
        history.append(token)
        model.process()
        if keep_logits:
            logits.append(model.scaled_logits())
        token = model.sample(seed + step)
    model.rt.stream_synchronize(model.stream)
    seconds = time.perf_counter() - start
    history.append(token)
    return history, logits, seconds


def teacher_forced(cfg, weights, tokens, prompt_len):
    """The sampler's logits of every sampled step, computed by the CPU references over `tokens`."""
    model = CpuModel(cfg, weights)
    out = []
    for pos, token in enumerate(tokens[:-1]):
        logits = model.step(token, pos)
        if pos >= prompt_len - 1:
            out.append(model.process(logits, tokens[: pos + 1]))
    return out


def first_code_difference(cfg, weights, rt, tokens, pos):
    """The first projection at position `pos` whose int8 activation codes differ between the paths
    after the same tokens: (its name, codes that differ, codes in it), or None."""
    cpu, device = CpuModel(cfg, weights), DeviceModel(cfg, weights, rt)
    try:
        for p, token in enumerate(tokens[:pos + 1]):
            if p == pos:
                cpu.codes, device.codes = [], []
            cpu.step(token, p)
            device.forward(token, p)
        rt.stream_synchronize(device.stream)
    finally:
        device.close()
    names = [f"layer {i} {part}" for i in range(cfg.layers)
             for part in ("attention input", "attention output", "FFN input", "FFN hidden")] + ["LM head input"]
    for name, a, b in zip(names, cpu.codes, device.codes):
        differ = int(np.count_nonzero(a != b))
        if differ:
            return name, differ, a.size
    return None


def device_name(rt):
    return "host device (CPU emulation of the CUDA runtime)" if rt.host_device else "CUDA GPU"


def run(cfg=Config(), new_tokens=48, prompt=(17, 923, 4, 1500), seed=2024, out=print):
    from cudart import runtime

    rt = runtime()
    weights = Weights(cfg)
    model = DeviceModel(cfg, weights, rt)
    try:  # this run also warms up the tuners and workspaces for the timed run
        tokens, device_logits, _ = generate(model, list(prompt), new_tokens, seed)
        captured = model.graph_exec is not None
    finally:
        model.close()
    # Timed without downloads of the logits: a second run keeps only the tokens.
    model = DeviceModel(cfg, weights, rt)
    try:
        timed_tokens, _, seconds = generate(model, list(prompt), new_tokens, seed, keep_logits=False)
    finally:
        model.close()
    reference = teacher_forced(cfg, weights, tokens, len(prompt))
    diffs = [float(np.max(np.abs(g - c))) for g, c in zip(device_logits, reference)]
    # The CPU reference sampler on the CPU logits, with the same seeds: the same tokens when the two
    # paths agree closely enough that no draw lands between them.
    cpu_tokens = [qd.sample_topk_cpu(c, cfg.top_k, 1.0, seed + step) for step, c in enumerate(reference)]
    agree = sum(a == b for a, b in zip(cpu_tokens, tokens[len(prompt):]))

    out(f"model: {cfg.layers} layers, d_model {cfg.d_model}, {cfg.hq} query / {cfg.hkv} kv heads of {cfg.head_dim}, "
        f"ffn {cfg.ffn}, vocab {cfg.vocab}, paged cache of {cfg.num_blocks} blocks x {cfg.page} rows")
    out(f"device: {device_name(rt)}")
    out(f"penalties: {'logit_penalties_launch' if has_penalties() else 'not available in this build'}; "
        f"sampler: {'sample_topk_launch' if has_device_sampler() else 'sample_topk_cpu on the device logits'}; "
        f"penalty/temperature step {'captured in a CUDA graph and replayed' if captured else 'not captured'}")
    out(f"prompt: {list(prompt)}")
    out(f"tokens: {tokens[len(prompt):]}")
    out(f"tokens sampled by the CPU references from their own logits agree: {agree}/{new_tokens}")
    out(f"tokens per second: {new_tokens / seconds:.1f} ({new_tokens} tokens in {seconds:.2f} s)")
    out("teacher-forced max |device - cpu| of the sampler's logits per step:")
    out("  " + " ".join(f"{d:.2e}" for d in diffs))
    out(f"  largest {max(diffs):.3e}; logit range {min(float(c.min()) for c in reference):.2f} .. "
        f"{max(float(c.max()) for c in reference):.2f}")
    beyond = next((step for step, d in enumerate(diffs) if d > 1e-3), None)
    if beyond is not None:
        # The float paths agree to a few units in the last place; an activation that close to the
        # midpoint of two int8 codes can quantize to neighbouring codes on the two paths, and then the
        # two KV caches hold slightly different rows from that step on.
        first = first_code_difference(cfg, weights, rt, tokens, len(prompt) - 1 + beyond)
        if first:
            out(f"  from step {beyond} on: there {first[1]} of the {first[2]} int8 codes of the {first[0]} "
                f"differ between the paths; each path's KV cache keeps its own rows from then on")
    return {"tokens": tokens, "timed_tokens": timed_tokens, "diffs": diffs, "seconds": seconds, "cpu_tokens": cpu_tokens,
            "device_logits": device_logits, "reference_logits": reference, "captured": captured}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokens", type=int, default=48)
    args = parser.parse_args()
    if not qd.cuda_available():
        print("no CUDA device: the decode loop needs a GPU or the host-device build")
        return
    run(new_tokens=args.tokens)


if __name__ == "__main__":
    main()
