#!/usr/bin/python3
"""The peer of bench/corvane_qwen3tts_tokenizer_bench.cpp: the Qwen3-TTS speech tokenizer and
speaker encoder in plain torch at their default configurations, on the same number of threads.

    TENSOR_NUM_THREADS=2 /usr/bin/python3 bench/qwen3tts_tokenizer_peer.py --dtype float32

Only float32: torch 1.13's CPU transposed convolution refuses bfloat16 input of this shape (it
reports a channel mismatch), so the benchmark's bfloat16 rows have no peer.

The layers are those of the plain-torch reference
(apps/macos/CorvaneTTS/tests/data/qwen3tts_tokenizer_reference.py: causal convolutions,
SnakeBeta, ConvNeXt blocks, the SEANet stack of the Mimi reference, the speaker encoder's
blocks) run in the benchmark's dtype; the parts the reference computes in float64 or numpy (the
rotary embedding, the code sums, the nearest-code search, the mel front end) are written here in
torch in that dtype. Prints, as JSON, the median seconds of each workload and its real-time
factor (compute seconds per second of audio).
"""

import argparse
import json
import math
import os
import statistics
import sys
import tempfile
import time

THREADS = int(os.environ.get("TENSOR_NUM_THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
import qwen3tts_tokenizer_reference as ref  # noqa: E402

torch.set_num_threads(THREADS)
torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float32)

DECODER = {"latent_dim": 1024, "codebook_dim": 512, "codebook_size": 2048, "decoder_dim": 1536,
           "hidden_size": 512, "intermediate_size": 1024, "head_dim": 64, "num_attention_heads": 16,
           "num_key_value_heads": 16, "num_hidden_layers": 8, "num_quantizers": 16,
           "num_semantic_quantizers": 1, "rms_norm_eps": 1e-5, "rope_theta": 10000.0,
           "upsample_rates": [8, 5, 4, 3], "upsampling_ratios": [2, 2]}
ENCODER = dict(ref.ENCODER, frame_rate=12.5, codebook_dim=256, codebook_size=2048, hidden_size=512,
               intermediate_size=2048, num_attention_heads=8, num_filters=64, num_hidden_layers=8,
               num_key_value_heads=8, num_quantizers=32, sliding_window=250,
               upsampling_ratios=[8, 6, 5, 4])
SPEAKER = {"mel_dim": 128, "enc_dim": 1024, "enc_channels": [512, 512, 512, 512, 1536],
           "enc_kernel_sizes": [5, 3, 3, 3, 1], "enc_dilations": [1, 2, 3, 4, 1],
           "enc_attention_channels": 128, "enc_res2net_scale": 8, "enc_se_channels": 128}


def timeit(fn, batches=3):
    fn()
    times = []
    for _ in range(batches):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def weights(w, dtype):
    return {k: torch.from_numpy(np.asarray(v, dtype=np.float32)).to(dtype) for k, v in w.items()}


def rope(x, offset, base):
    d = x.shape[-1]
    half = d // 2
    pos = torch.arange(offset, offset + x.shape[-2], dtype=torch.float32)
    inv = base ** (-2.0 * torch.arange(half, dtype=torch.float32) / d)
    ang = (pos[:, None] * inv[None, :]).to(x.dtype)
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * ang.cos() - x2 * ang.sin(), x1 * ang.sin() + x2 * ang.cos()], -1)


class Decoder:
    def __init__(self, dtype):
        ref.DECODER = dict(ref.DECODER, **DECODER)
        self.W = weights(ref.decoder_weights(), dtype)
        self.dtype = dtype
        c, half = DECODER, DECODER["codebook_dim"] // 2
        self.books = {}
        for name, n in (("rvq_first", 1), ("rvq_rest", c["num_quantizers"] - 1)):
            p = "decoder.quantizer.%s." % name
            self.books[name] = [self.W[p + "vq.layers.%d._codebook.embedding_sum" % i] /
                                self.W[p + "vq.layers.%d._codebook.cluster_usage" % i].clamp(min=1e-5)[:, None]
                                for i in range(n)]
        self.cache = None

    def latent(self, codes):
        out = 0
        for name, rows in (("rvq_first", codes[:, :1]), ("rvq_rest", codes[:, 1:])):
            s = sum(self.books[name][i][rows[:, i]] for i in range(rows.shape[1]))
            out = out + F.conv1d(s.transpose(1, 2), self.W["decoder.quantizer.%s.output_proj.weight" % name])
        return out

    def transformer(self, x, cache=None):
        c, W, p = DECODER, self.W, "decoder.pre_transformer."
        H, D = c["num_attention_heads"], c["head_dim"]
        h = x @ W[p + "input_proj.weight"].T + W[p + "input_proj.bias"]
        B, L, _ = h.shape
        offset = 0 if cache is None or not cache else cache[0][0].shape[2]
        for i in range(c["num_hidden_layers"]):
            q_ = p + "layers.%d." % i
            a = ref.rms(h, W[q_ + "input_layernorm.weight"], c["rms_norm_eps"])
            heads = lambda n: (a @ W[q_ + "self_attn.%s.weight" % n].T).reshape(B, L, H, D).transpose(1, 2)
            q, k, v = rope(heads("q_proj"), offset, c["rope_theta"]), rope(heads("k_proj"), offset, c["rope_theta"]), heads("v_proj")
            if cache is not None:
                if len(cache) > i:
                    k, v = torch.cat([cache[i][0], k], 2), torch.cat([cache[i][1], v], 2)
                    cache[i] = (k, v)
                else:
                    cache.append((k, v))
            s = (q @ k.transpose(-1, -2)) * D ** -0.5
            n = k.shape[2]
            allowed = torch.arange(n)[None, :] <= torch.arange(offset, offset + L)[:, None]
            o = (torch.softmax(s.masked_fill(~allowed, float("-inf")), -1) @ v).transpose(1, 2).reshape(B, L, H * D)
            h = h + W[q_ + "self_attn_layer_scale.scale"] * (o @ W[q_ + "self_attn.o_proj.weight"].T)
            m = ref.rms(h, W[q_ + "post_attention_layernorm.weight"], c["rms_norm_eps"])
            f = F.silu(m @ W[q_ + "mlp.gate_proj.weight"].T) * (m @ W[q_ + "mlp.up_proj.weight"].T)
            h = h + W[q_ + "mlp_layer_scale.scale"] * (f @ W[q_ + "mlp.down_proj.weight"].T)
        h = ref.rms(h, W[p + "norm.weight"], c["rms_norm_eps"])
        return h @ W[p + "output_proj.weight"].T + W[p + "output_proj.bias"]

    def front(self, codes):
        W = self.W
        x = ref.causal_conv(self.latent(codes), W["decoder.pre_conv.conv.weight"], W["decoder.pre_conv.conv.bias"])
        return x.transpose(1, 2)

    def back(self, x):
        c, W = DECODER, self.W
        x = x.transpose(1, 2)
        for j, r in enumerate(c["upsampling_ratios"]):
            q = "decoder.upsample.%d." % j
            x = F.conv_transpose1d(x, W[q + "0.conv.weight"], W[q + "0.conv.bias"], stride=r)
            x = ref.convnext_block(x, W, q + "1.")
        x = ref.causal_conv(x, W["decoder.decoder.0.conv.weight"], W["decoder.decoder.0.conv.bias"])
        for i, rate in enumerate(c["upsample_rates"]):
            q = "decoder.decoder.%d.block." % (i + 1)
            x = ref.snake_beta(x, W, q + "0.")
            x = F.conv_transpose1d(x, W[q + "1.conv.weight"], W[q + "1.conv.bias"], stride=rate)[..., :-rate]
            for u, d in enumerate((1, 3, 9)):
                r = q + "%d." % (u + 2)
                y = ref.causal_conv(ref.snake_beta(x, W, r + "act1."), W[r + "conv1.conv.weight"], W[r + "conv1.conv.bias"], d)
                x = x + ref.causal_conv(ref.snake_beta(y, W, r + "act2."), W[r + "conv2.conv.weight"], W[r + "conv2.conv.bias"])
        n = len(c["upsample_rates"])
        x = ref.snake_beta(x, W, "decoder.decoder.%d." % (n + 1))
        x = ref.causal_conv(x, W["decoder.decoder.%d.conv.weight" % (n + 2)], W["decoder.decoder.%d.conv.bias" % (n + 2)])
        return x.clamp(-1, 1)

    def decode(self, codes):
        """codes [B, K, T] -> [B, 1, T * 1920], the whole-sequence decode."""
        return self.back(self.transformer(self.front(codes)))

    def chunk_after(self, earlier, chunk):
        """A streamed chunk: the transformer over the chunk after the earlier frames' cached keys
        and values, then the convolution stack over the chunk (its carried left context, at most
        a few dozen frames per layer, left out: zero padding costs the same)."""
        cache = []
        self.transformer(self.front(earlier), cache)

        def step():
            return self.back(self.transformer(self.front(chunk), list(cache)))
        return step


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dtype", default="float32", choices=["float32"])
    args = parser.parse_args()
    dtype = getattr(torch, args.dtype)
    out = {"threads": THREADS, "dtype": args.dtype}

    dec = Decoder(dtype)
    g = torch.Generator().manual_seed(1)
    codes = torch.randint(0, 2048, (1, 16, 125), generator=g)
    t = timeit(lambda: dec.decode(codes), batches=2)
    out["Qwen3TTSDecode10s"] = {"seconds": t, "real_time_factor": t / 10.0}
    step = dec.chunk_after(torch.randint(0, 2048, (1, 16, 100), generator=g),
                           torch.randint(0, 2048, (1, 16, 25), generator=g))
    t = timeit(step)
    out["Qwen3TTSStreamingChunk"] = {"seconds": t, "real_time_factor": t / 2.0}
    del dec

    ref.ENCODER = ENCODER
    mc = ref.mimi_sizes()
    wm = weights(ref.encoder_weights(mc), dtype)
    wave = (0.1 * torch.randn(1, 1, 240000, generator=g)).to(dtype)
    books = {}
    for name, n in (("rvq_first", 1), ("rvq_rest", mc["nq"] - 1)):
        books[name] = [wm["quantizer.%s.vq.layers.%d._codebook.embedding_sum" % (name, i)] /
                       wm["quantizer.%s.vq.layers.%d._codebook.cluster_usage" % (name, i)].clamp(min=1e-5)[:, None]
                       for i in range(n)]

    def encode():
        lat = ref.mimi.seanet_encode(wm, wave, mc)
        x = lat.transpose(1, 2)
        D, H = mc["d_model"], mc["heads"]
        hd = D // H
        B, L, _ = x.shape
        tt = torch.arange(L)
        allowed = (tt[None, :] <= tt[:, None]) & (tt[:, None] - tt[None, :] < mc["context"])
        for i in range(mc["layers"]):
            p = "encoder_transformer.transformer.layers.%d." % i
            h = F.layer_norm(x, (D,), wm[p + "norm1.weight"], wm[p + "norm1.bias"], 1e-5)
            qkv = (h @ wm[p + "self_attn.in_proj_weight"].T).reshape(B, L, 3, H, hd)
            q, k, v = (qkv[:, :, j].transpose(1, 2) for j in range(3))
            q, k = rope(q, 0, mc["max_period"]), rope(k, 0, mc["max_period"])
            s = ((q @ k.transpose(-1, -2)) / math.sqrt(hd)).masked_fill(~allowed, float("-inf"))
            o = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(B, L, D)
            x = x + (o @ wm[p + "self_attn.out_proj.weight"].T) * wm[p + "layer_scale_1.scale"]
            h = F.layer_norm(x, (D,), wm[p + "norm2.weight"], wm[p + "norm2.bias"], 1e-5)
            x = x + (F.gelu(h @ wm[p + "linear1.weight"].T) @ wm[p + "linear2.weight"].T) * wm[p + "layer_scale_2.scale"]
        down = ref.mimi.conv_stream(x.transpose(1, 2), wm["downsample.conv.conv.conv.weight"], None, stride=2, mode="edge")
        codes = []
        for name in ("rvq_first", "rvq_rest"):
            r = F.conv1d(down, wm["quantizer.%s.input_proj.weight" % name]).transpose(1, 2)
            for e in books[name]:
                idx = ((e * e).sum(-1) / 2 - r @ e.T).argmin(-1)
                codes.append(idx)
                r = r - e[idx]
        return torch.stack(codes[:16], 1)

    t = timeit(encode)
    out["Qwen3TTSEncode10s"] = {"seconds": t, "real_time_factor": t / 10.0}

    ws = weights(ref.speaker_weights(SPEAKER), dtype)
    signal = 0.1 * torch.randn(240000, generator=g)
    n_fft, hop = 1024, 256
    window = 0.5 - 0.5 * torch.cos(2 * math.pi * torch.arange(n_fft) / (n_fft - 1))
    filters = torch.from_numpy(ref.mel_filterbank(24000, n_fft, 128, 0.0, 12000.0)).float()

    def embed():
        p = (n_fft - hop) // 2
        x = F.pad(signal[None, None], (p, p), mode="reflect")[0, 0]
        frames = x.unfold(0, n_fft, hop) * window
        spec = torch.fft.rfft(frames, n=n_fft)
        mag = torch.sqrt(spec.real ** 2 + spec.imag ** 2 + 1e-9)
        mel = torch.log(torch.clamp(mag @ filters, min=1e-5)).to(dtype)
        return ref.speaker_embedding(ws, SPEAKER, mel[None])

    t = timeit(embed)
    out["Qwen3TTSSpeakerEmbedding10s"] = {"seconds": t, "real_time_factor": t / 10.0}
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
