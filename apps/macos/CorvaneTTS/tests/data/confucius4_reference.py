# Reference Confucius4 voice in plain torch (float64) and numpy, written from the model's
# equations: the Kaiser-windowed polyphase resampler with its I0 series, the 16 kHz filter-bank
# features, the Slaney mel basis and the reference mel, the W2V-BERT conformer layer with clipped
# relative distances and a causal depthwise convolution, the ECAPA-style prefix with reflect
# padding, the GPT with its host sampler and SplitMix64, the length regulator with Mish and
# one-group norms, the estimator with rotary pairs, adaptive RMS norms, long skips and WaveNet,
# and the guided Euler sampler. BigVGAN and CAM++ come from the codec references. It writes
# reduced model folders in the real layout (quantized stores packed as MLX does) and the
# expected outputs.
#
#   confucius4_reference.py OUTDIR
#
# As a module, finish(folder_dir, name, noise) runs the sampler and vocoder of a stored
# reference pipeline on a given noise (the test draws it as the model does).
import json
import math
import os
import struct
import sys
import zipfile
import io

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "CorvaneCodecs", "tests", "data"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "Tensor", "tests", "data"))
import mlx_quant  # noqa: E402
import campplus_reference  # noqa: E402
from dac_fixtures import BIGVGAN, BigVGANRef, Rng, wn  # noqa: E402

torch.set_grad_enabled(False)
torch.set_default_dtype(torch.float64)
torch.set_num_threads(1)

# The reduced sizes of the tests' networks.
DIMS = dict(w2v=64, w2v_heads=4, w2v_layers=2, w2v_ff=128, w2v_kernel=5,
            gpt=64, gpt_heads=4, gpt_layers=2, gpt_ff=128, codes=34, text_vocab=300, text_width=48,
            text_hidden=64, text_rows=128, code_rows=40,
            spk_channels=32, spk_se=8, spk_mfa=48, spk_att=16,
            est=32, est_heads=2, depth=3, wave_layers=2, rotary_rows=64,
            emb=24, enc=40, cond_c=32, cond_out=36, t_hidden=48, t_in=32, g=24, mu=40,
            ffn=64, skip=48, wave_h=16)
MARKER = "\u2581"


# ---- files -----------------------------------------------------------------------------------

def save(path, tensors):
    code = {np.dtype("float32"): "F32", np.dtype("int32"): "I32", np.dtype("int64"): "I64",
            np.dtype("uint32"): "U32"}
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        a = tensors[name]
        if isinstance(a, torch.Tensor):
            a = a.detach().numpy()
        a = np.ascontiguousarray(a)
        if a.dtype == np.float64:
            a = a.astype(np.float32)
        raw = a.tobytes()
        header[name] = {"dtype": code[a.dtype], "shape": list(a.shape),
                        "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def load(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    kinds = {"F32": np.float32, "I32": np.int32, "I64": np.int64, "U32": np.uint32}
    out = {}
    for k, v in header.items():
        if k == "__metadata__":
            continue
        a, b = v["data_offsets"]
        out[k] = np.frombuffer(data[a:b], dtype=kinds[v["dtype"]]).reshape(v["shape"]).copy()
    return out


def save_npz(path, arrays):
    with zipfile.ZipFile(path, "w") as z:
        for name, a in arrays.items():
            buf = io.BytesIO()
            np.save(buf, np.asarray(a))
            z.writestr(name + ".npy", buf.getvalue())


def T(a):
    return torch.tensor(np.asarray(a, dtype=np.float64))


# ---- front end -------------------------------------------------------------------------------

def bessel_i0(x):
    q = x * x / 4.0
    term, total = 1.0, 1.0
    for k in range(1, 81):
        term *= q / (k * k)
        total += term
        if term < 1e-16 * total:
            break
    return total


def resample(x, src, dst):
    x = np.asarray(x, dtype=np.float64)
    if src == dst or len(x) == 0:
        return x.astype(np.float32)
    g = math.gcd(src, dst)
    D, U = src // g, dst // g
    e = max(D, U)
    h = 64 * e
    length = 128 * e + 1
    w = 0.9475937167399596 / e
    beta = 14.769656459379492
    tau = np.arange(length, dtype=np.float64) - h
    arg = w * tau
    sinc = np.where(arg == 0, 1.0, np.sin(np.pi * arg) / np.where(arg == 0, 1.0, np.pi * arg))
    win = np.array([bessel_i0(beta * math.sqrt(max(0.0, 1.0 - (t / h) ** 2))) for t in tau])
    taps = w * sinc * win / bessel_i0(beta)
    taps = taps * (U / taps.sum())
    c = len(x)
    M = (D + c * U - 1) // D
    i = np.arange(M, dtype=np.int64)
    v = h + i * D
    j_hi = v // U
    j_lo = -((-(v - (length - 1))) // U)
    K = int((j_hi - j_lo).max()) + 1
    js = j_hi[:, None] - np.arange(K)[None, :]
    valid = js >= j_lo[:, None]
    tap_index = np.clip(v[:, None] - js * U, 0, length - 1)
    vals = taps[tap_index] * x[np.clip(js, 0, c - 1)]
    return np.where(valid, vals, 0.0).sum(1).astype(np.float32)


def povey(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / (n - 1))) ** 0.85


def filter_bank(samples, mel, window):
    x = np.asarray(samples, np.float64) * 32768.0
    n = len(x)
    Fc = (n - 400) // 160
    fr = np.stack([x[160 * r:160 * r + 400] for r in range(Fc + 1)])
    fr = fr - fr.mean(1, keepdims=True)
    pre = np.concatenate([fr[:, :1] * 0.03, fr[:, 1:] - 0.97 * fr[:, :-1]], 1)
    spectrum = np.abs(np.fft.rfft(pre * window, n=512, axis=1)) ** 2
    m = np.log(np.maximum(spectrum @ mel, 1.192092955078125e-07))
    c = m - m.mean(0, keepdims=True)
    s = (c * c).sum(0, keepdims=True)
    m = c / np.sqrt(s / Fc + 1e-7)
    kept = (Fc + 1) // 2
    return m[:2 * kept].reshape(1, kept, 160)


def mel_basis():
    m = np.arange(82) * 49.91059448015905 / 81
    hz = np.where(m < 14.999999999999998, m * 66.66666666666667,
                  1000.0 * np.exp((m - 14.999999999999998) * 0.06875177742094912))
    freq = np.arange(513) * 22050 / 1024
    out = np.zeros((513, 80))
    for j in range(80):
        a, b, c = hz[j], hz[j + 1], hz[j + 2]
        out[:, j] = np.maximum(0, np.minimum((freq - a) / (b - a), (c - freq) / (c - b))) * 2 / (c - a)
    return out


def reference_mel(samples16):
    y = resample(samples16, 16000, 22050).astype(np.float64)
    y = np.concatenate([y[1:385][::-1], y, y[-385:-1][::-1]])
    frames = (len(y) - 1024) // 256 + 1
    hann = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(1024) / 1024)
    fr = np.stack([y[256 * i:256 * i + 1024] for i in range(frames)]) * hann
    X = np.fft.rfft(fr, n=1024, axis=1)
    mag = np.sqrt(np.abs(X) ** 2 + 1e-9)
    return np.log(np.maximum(mag @ mel_basis(), 1e-5))[None]


# ---- stores ------------------------------------------------------------------------------------

class Store:
    """Checkpoint tensors by name; quantized layers packed, the reference reading their
    dequantized values."""

    def __init__(self, gen, bits=None, group=None):
        self.gen, self.bits, self.group = gen, bits, group
        self.file, self.ref = {}, {}

    def rand(self, *shape, scale=1.0):
        return (torch.randn(*shape, generator=self.gen) * scale).float().double()

    def put(self, name, value):
        value = value.float().double()  # what the float32 file holds
        self.file[name] = value
        self.ref[name] = value

    def linear(self, p, out, inp, bias=True, transposed=False, quantize=True, scale=None):
        w = self.rand(out, inp, scale=scale or 1.0 / math.sqrt(inp))
        if quantize and self.bits and inp % self.group == 0:
            wq, s, b = mlx_quant.quantize(w.numpy().astype(np.float32), self.group, self.bits)
            self.file[p + ".weight"] = wq
            self.file[p + ".scales"] = s
            self.file[p + ".biases"] = b
            self.ref[p + ".weight"] = T(mlx_quant.dequantize(wq, s, b, self.group, self.bits))
        else:
            self.put(p + ".weight", w.t().contiguous() if transposed else w)
            self.ref[p + ".weight"] = w
        if bias:
            self.put(p + ".bias", self.rand(out, scale=0.1))

    def norm(self, p, width, bias=True):
        self.put(p + ".weight", 1 + self.rand(width, scale=0.1))
        if bias:
            self.put(p + ".bias", self.rand(width, scale=0.1))

    def conv(self, p, out, inp, k, bias=True):
        self.put(p + ".weight", self.rand(out, inp, k, scale=1.0 / math.sqrt(inp * k)))
        if bias:
            self.put(p + ".bias", self.rand(out, scale=0.1))

    def __getitem__(self, name):
        return self.ref[name]


def lin(s, x, p, bias=True):
    y = x @ s[p + ".weight"].t()
    return y + s[p + ".bias"] if bias else y


def layer_norm(s, x, p, eps=1e-5):
    mu = x.mean(-1, keepdim=True)
    d = x - mu
    var = (d * d).mean(-1, keepdim=True)
    return d / torch.sqrt(var + eps) * s[p + ".weight"] + s[p + ".bias"]


def reflect(x, p):
    """x [B, T, C]; mirror p frames each side without the edge frame."""
    if p <= 0:
        return x
    return F.pad(x.transpose(1, 2), (p, p), mode="reflect").transpose(1, 2)


def conv_reflect(s, x, p, dilation=1):
    w = s[p + ".weight"]
    k = w.shape[2]
    pad = dilation * (k - 1) // 2
    y = F.conv1d(reflect(x, pad).transpose(1, 2), w, s[p + ".bias"], dilation=dilation)
    return y.transpose(1, 2)


def conv_zero(s, x, p, padding):
    return F.conv1d(x.transpose(1, 2), s[p + ".weight"], s[p + ".bias"], padding=padding).transpose(1, 2)


# ---- W2V-BERT ----------------------------------------------------------------------------------

def w2v_store(gen, bits, group):
    d = DIMS
    s = Store(gen, bits, group)
    D = d["w2v"]
    s.norm("feature_projection.layer_norm", 160)
    s.linear("feature_projection.projection", D, 160, quantize=False)
    for i in range(d["w2v_layers"]):
        L = "encoder.layers.%d." % i
        for n in ("ffn1_layer_norm", "self_attn_layer_norm", "ffn2_layer_norm", "final_layer_norm",
                  "conv_module.layer_norm", "conv_module.depthwise_layer_norm"):
            s.norm(L + n, D)
        for f in ("ffn1", "ffn2"):
            s.linear(L + f + ".intermediate_dense", d["w2v_ff"], D)
            s.linear(L + f + ".output_dense", D, d["w2v_ff"])
        for n in ("linear_q", "linear_k", "linear_v", "linear_out"):
            s.linear(L + "self_attn." + n, D, D)
        s.put(L + "self_attn.distance_embedding.weight", s.rand(73, D // d["w2v_heads"], scale=0.5))
        s.put(L + "conv_module.pointwise_conv1.weight", s.rand(2 * D, D, 1, scale=1 / math.sqrt(D)))
        s.put(L + "conv_module.depthwise_conv.weight", s.rand(D, 1, d["w2v_kernel"], scale=0.4))
        s.put(L + "conv_module.pointwise_conv2.weight", s.rand(D, D, 1, scale=1 / math.sqrt(D)))
    return s


def w2v_attention(s, x, p, heads):
    B, L, D = x.shape
    d = D // heads
    q, k, v = [lin(s, x, p + n).reshape(B, L, heads, d).transpose(1, 2)
               for n in (".linear_q", ".linear_k", ".linear_v")]
    a = torch.arange(L)
    idx = (a[None, :] - a[:, None]).clamp(-64, 8) + 64
    pos = s[p + ".distance_embedding.weight"][idx]
    rel = torch.einsum("bhld,lrd->bhlr", q, pos)
    root = math.sqrt(d)
    scores = q @ k.transpose(-1, -2) / root + rel / root
    out = torch.softmax(scores, -1) @ v
    return lin(s, out.transpose(1, 2).reshape(B, L, D), p + ".linear_out")


def w2v_conv(s, x, c):
    h = layer_norm(s, x, c + ".layer_norm")
    h = h @ s[c + ".pointwise_conv1.weight"][:, :, 0].t()
    a, b = h.chunk(2, -1)
    h = a * torch.sigmoid(b)
    w = s[c + ".depthwise_conv.weight"]
    K = w.shape[2]
    h = F.pad(h.transpose(1, 2), (K - 1, 0))
    h = F.conv1d(h, w, groups=w.shape[0]).transpose(1, 2)
    h = F.silu(layer_norm(s, h, c + ".depthwise_layer_norm"))
    return h @ s[c + ".pointwise_conv2.weight"][:, :, 0].t()


def w2v_encode(s, feats):
    d = DIMS
    h = lin(s, layer_norm(s, feats, "feature_projection.layer_norm"), "feature_projection.projection")
    for i in range(d["w2v_layers"]):
        p = "encoder.layers.%d." % i

        def ffn(x, n):
            y = F.silu(lin(s, layer_norm(s, x, p + n + "_layer_norm"), p + n + ".intermediate_dense"))
            return lin(s, y, p + n + ".output_dense")
        h = h + 0.5 * ffn(h, "ffn1")
        h = h + w2v_attention(s, layer_norm(s, h, p + "self_attn_layer_norm"), p + "self_attn", d["w2v_heads"])
        h = h + w2v_conv(s, h, p + "conv_module")
        h = h + 0.5 * ffn(h, "ffn2")
        h = layer_norm(s, h, p + "final_layer_norm")
    return h


# ---- prefix and GPT ----------------------------------------------------------------------------

def t2s_store(gen, bits, group):
    d = DIMS
    s = Store(gen, bits, group)
    D = d["gpt"]
    V = d["codes"] + 2
    s.put("semantic_embedding.weight", s.rand(V, D, scale=0.5))
    s.put("semantic_position_embedding.embedding.weight", s.rand(d["code_rows"], D, scale=0.1))
    s.put("text_projector.embed.weight", s.rand(d["text_vocab"], d["text_width"], scale=0.5))
    s.put("text_position_embedding.embedding.weight", s.rand(d["text_rows"], D, scale=0.1))
    s.linear("text_projector.text_projection_fc1", d["text_hidden"], d["text_width"])
    s.linear("text_projector.text_projection_fc2", D, d["text_hidden"])
    for i in range(d["gpt_layers"]):
        p = "transformer.h.%d." % i
        s.norm(p + "ln_1", D)
        s.norm(p + "ln_2", D)
        s.linear(p + "attn.c_attn", 3 * D, D, transposed=True)
        s.linear(p + "attn.c_proj", D, D, transposed=True)
        s.linear(p + "mlp.c_fc", d["gpt_ff"], D, transposed=True)
        s.linear(p + "mlp.c_proj", D, d["gpt_ff"], transposed=True)
    s.norm("transformer.ln_f", D)
    s.norm("final_norm", D)
    s.linear("semantic_head", V, D, scale=2.0 / math.sqrt(D))
    # A stop token that is rarely drawn, so the runs keep several codes.
    s.ref["semantic_head.bias"] = s.ref["semantic_head.bias"].clone()
    s.ref["semantic_head.bias"][d["codes"] + 1] = -4.0
    s.file["semantic_head.bias"] = s.ref["semantic_head.bias"]
    C, W = d["spk_channels"], d["w2v"]
    s.conv("speaker_encoder.blocks.0.conv", C, W, 5)
    for b in (1, 2, 3):
        q = "speaker_encoder.blocks.%d." % b
        s.conv(q + "tdnn1.conv", C, C, 1)
        for j in range(7):
            s.conv(q + "res2net_block.blocks.%d.conv" % j, C // 8, C // 8, 3)
        s.conv(q + "tdnn2.conv", C, C, 1)
        s.conv(q + "se_block.conv1", d["spk_se"], C, 1)
        s.conv(q + "se_block.conv2", C, d["spk_se"], 1)
    M, A = d["spk_mfa"], d["spk_att"]
    s.conv("speaker_encoder.mfa.conv", M, 3 * C, 1)
    s.conv("speaker_encoder.asp.tdnn.conv", A, 3 * M, 1)
    s.conv("speaker_encoder.asp.conv", M, A, 1)
    s.conv("speaker_encoder.fc", D, 2 * M, 1)
    return s


def embed_text(s, ids):
    e = s["text_projector.embed.weight"][ids]
    h = lin(s, F.silu(lin(s, e, "text_projector.text_projection_fc1")), "text_projector.text_projection_fc2")
    return h + s["text_position_embedding.embedding.weight"][: ids.shape[1]][None]


def stats(x, w):
    mu = (w * x).sum(1)
    sg = torch.sqrt(torch.clamp((w * (x - mu[:, None]) ** 2).sum(1), min=1e-12))
    return mu, sg


def res2net(s, x, r, dil):
    ch = x.chunk(8, -1)
    out = [ch[0]]
    y = F.relu(conv_reflect(s, ch[1], r + ".blocks.0.conv", dil))
    out.append(y)
    for j in range(1, 7):
        y = F.relu(conv_reflect(s, ch[j + 1] + y, r + ".blocks.%d.conv" % j, dil))
        out.append(y)
    return torch.cat(out, -1)


def se_res2(s, x, q, dil):
    h = F.relu(conv_reflect(s, x, q + ".tdnn1.conv"))
    h = res2net(s, h, q + ".res2net_block", dil)
    h = F.relu(conv_reflect(s, h, q + ".tdnn2.conv"))
    z = h.mean(1, keepdim=True)
    z = F.relu(conv_reflect(s, z, q + ".se_block.conv1"))
    z = torch.sigmoid(conv_reflect(s, z, q + ".se_block.conv2"))
    return h * z + x


def speaker_condition(s, x):
    h = F.relu(conv_reflect(s, x, "speaker_encoder.blocks.0.conv"))
    outs = []
    for b in (1, 2, 3):
        h = se_res2(s, h, "speaker_encoder.blocks.%d" % b, b + 1)
        outs.append(h)
    m = F.relu(conv_reflect(s, torch.cat(outs, -1), "speaker_encoder.mfa.conv"))
    B, Tn, C = m.shape
    mu, sg = stats(m, torch.ones(B, Tn, 1) / Tn)
    ctx = torch.cat([m, mu[:, None].expand_as(m), sg[:, None].expand_as(m)], -1)
    a = conv_reflect(s, torch.tanh(F.relu(conv_reflect(s, ctx, "speaker_encoder.asp.tdnn.conv"))),
                     "speaker_encoder.asp.conv")
    a = torch.softmax(a, 1)
    mu, sg = stats(m, a)
    pooled = torch.cat([mu, sg], -1)[:, None]
    return conv_reflect(s, pooled, "speaker_encoder.fc")


def gpt_forward(s, x, cache=None):
    d = DIMS
    B, L, D = x.shape
    H = d["gpt_heads"]
    hd = D // H
    mask = None
    if cache is None and L >= 2:
        mask = torch.triu(torch.full((L, L), -1e9), 1)
    new = []
    for i in range(d["gpt_layers"]):
        p = "transformer.h.%d." % i
        a = layer_norm(s, x, p + "ln_1")
        q, k, v = [t.reshape(B, L, H, hd).transpose(1, 2) for t in lin(s, a, p + "attn.c_attn").chunk(3, -1)]
        if cache is not None:
            k = torch.cat([cache[i][0], k], 2)
            v = torch.cat([cache[i][1], v], 2)
        new.append((k, v))
        sc = q @ k.transpose(-1, -2) * (1 / math.sqrt(hd))
        if mask is not None:
            sc = sc + mask
        o = (torch.softmax(sc, -1) @ v).transpose(1, 2).reshape(B, L, D)
        x = x + lin(s, o, p + "attn.c_proj")
        h = lin(s, layer_norm(s, x, p + "ln_2"), p + "mlp.c_fc")
        h = 0.5 * h * (1 + torch.tanh(0.7978846 * (h + 0.044715 * h ** 3)))
        x = x + lin(s, h, p + "mlp.c_proj")
    return layer_norm(s, x, "transformer.ln_f"), new


def next_logits(s, h):
    return lin(s, layer_norm(s, h[:, -1:], "final_norm"), "semantic_head")[0, 0]


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & (2 ** 64 - 1)

    def next(self):
        M = 2 ** 64 - 1
        self.state = (self.state + 0x9E3779B97F4A7C15) & M
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) * 2.0 ** -53


def sample_code(logits, history, top_k, temperature, top_p, penalty, u):
    v = np.array(logits, dtype=np.float64)
    n = len(v)
    for c in set(history):
        if 0 <= c < n:
            v[c] = v[c] / penalty if v[c] > 0 else v[c] * penalty
    if temperature <= 0:
        return int(np.argmax(v))
    v = v / temperature
    order = sorted(range(n), key=lambda i: (-v[i], i))
    if 0 < top_k < n:
        th = v[order[top_k - 1]]
        v = np.where(v < th, -np.inf, v)
    m = v.max()
    p = np.exp(v - m)
    g = p.sum()
    cum = p[order[0]] / g
    for o in order[1:]:
        cum += p[o] / g
        if top_p < cum:
            v[o] = -np.inf
    q = np.exp(v - m)
    t = min(max(u, 0.0), 0.9999999999999998) * q.sum()
    run = 0.0
    for i in range(n):
        run += q[i]
        if run > t:
            return i
    return order[0]


def embed_code(s, code, pos):
    return (s["semantic_embedding.weight"][code] + s["semantic_position_embedding.embedding.weight"][pos])[None, None]


def generate_codes(s, cond, text_emb, params):
    d = DIMS
    bos, eos = d["codes"], d["codes"] + 1
    prefix = torch.cat([cond, text_emb], 1)
    P = prefix.shape[1]
    h, cache = gpt_forward(s, torch.cat([prefix, embed_code(s, bos, 0)], 1))
    logits = next_logits(s, h)
    max_frames = min(s["semantic_position_embedding.embedding.weight"].shape[0] - 1, params["max_tokens"])
    rng = SplitMix64(params["seed"])
    history, all_logits = [], []
    step = 1
    while True:
        lg = logits.float().numpy()
        all_logits.append(lg)
        code = sample_code(lg, history, params["top_k"], params["temperature"], params["top_p"],
                           params["penalty"], rng.uniform())
        history.append(code)
        if code == eos:
            break
        h, cache = gpt_forward(s, embed_code(s, code, step), cache)
        logits = next_logits(s, h)
        if step == max_frames:
            break
        step += 1
    assert len(history) >= 2
    codes = history[:-1]
    full = torch.tensor([bos] + history)
    seq = torch.cat([prefix, (s["semantic_embedding.weight"][full] +
                              s["semantic_position_embedding.embedding.weight"][: len(full)])[None]], 1)
    states, _ = gpt_forward(s, seq)
    return codes, states[:, P:P + len(codes)], np.stack(all_logits)


# ---- acoustic decoder --------------------------------------------------------------------------

def s2a_store(gen, bits, group):
    d = DIMS
    s = Store(gen, bits, group)
    E = "decoder.estimator."
    W, hd = d["est"], d["est"] // d["est_heads"]
    s.put("input_embedding.embedding.weight", s.rand(d["codes"], d["emb"], scale=0.5))
    s.conv("input_embedding.out_project", d["emb"], d["emb"], 1)
    s.linear("encoder_proj", d["enc"], d["gpt"] + d["emb"])
    s.linear("length_regulator.content_in_proj", d["cond_c"], d["enc"])
    C = d["cond_c"]
    for n in (0, 3, 6, 9):
        s.conv("length_regulator.model.%d" % n, C, C, 3)
    for n in (1, 4, 7, 10):
        s.norm("length_regulator.model.%d" % n, C)
    s.conv("length_regulator.model.12", d["cond_out"], C, 1)
    s.put("prompt_cond", s.rand(d["cond_out"], scale=0.5))
    # The rotary table of positions 0 .. rows − 1, base 10000, (cos, sin) per pair.
    inv = 1.0 / (10000 ** (np.arange(0, hd, 2) / hd))
    ang = np.arange(d["rotary_rows"])[:, None] * inv[None]
    s.put(E + "freqs_cis", T(np.stack([np.cos(ang), np.sin(ang)], -1)).float().double())
    for name, out in (("t_embedder", W), ("t_embedder2", d["g"])):
        s.linear(E + name + ".time_mlp.0", d["t_hidden"], d["t_in"])
        s.linear(E + name + ".time_mlp.2", out, d["t_hidden"])
    s.linear(E + "input_embed.mu_projection", d["mu"], d["cond_out"])
    s.linear(E + "input_embed.proj", W, 160 + d["mu"] + 192, quantize=False)
    half = d["depth"] // 2
    for i in range(d["depth"]):
        t = E + "transformer_blocks.%d." % i
        for n in ("attention_norm", "ffn_norm"):
            s.linear(t + n + ".modulation", 2 * W, W)
            s.norm(t + n + ".norm", W, bias=False)
        s.linear(t + "attention.wqkv", 3 * W, W, bias=False)
        s.linear(t + "attention.wo", W, W, bias=False)
        s.linear(t + "feed_forward.w1", d["ffn"], W, bias=False)
        s.linear(t + "feed_forward.w3", d["ffn"], W, bias=False)
        s.linear(t + "feed_forward.w2", W, d["ffn"], bias=False)
        if i > half:
            s.linear(t + "skip_in_linear", W, 2 * W)
    s.linear(E + "transformer_norm.modulation", 2 * W, W)
    s.norm(E + "transformer_norm.norm", W, bias=False)
    s.linear(E + "skip_linear", d["skip"], W + 80, quantize=False)
    H = d["wave_h"]
    s.linear(E + "conv1", H, d["skip"])
    s.linear(E + "res_projection", H, d["skip"])
    s.conv(E + "wavenet.cond_layer.conv", 2 * H * d["wave_layers"], d["g"], 1)
    for i in range(d["wave_layers"]):
        s.conv(E + "wavenet.in_layers.%d.conv" % i, 2 * H, H, 5)
        s.conv(E + "wavenet.res_skip_layers.%d.conv" % i, 2 * H if i + 1 < d["wave_layers"] else H, H, 1)
    s.linear(E + "final_layer.adaLN_modulation.1", 2 * H, W)
    s.linear(E + "final_layer.linear", W, H)
    s.conv(E + "conv2", 80, W, 1)
    return s


def group_norm(s, x, p):
    mu = x.mean((1, 2), keepdim=True)
    var = ((x - mu) ** 2).mean((1, 2), keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-5) * s[p + ".weight"] + s[p + ".bias"]


def condition_sequence(s, codes, hidden, prompt_frames):
    e = s["input_embedding.embedding.weight"][torch.tensor(codes)][None]
    e = conv_zero(s, e, "input_embedding.out_project", 0)
    h = lin(s, torch.cat([hidden, e], -1), "encoder_proj")
    h = lin(s, h, "length_regulator.content_in_proj")
    N = len(codes)
    M = int(N * 1.72)
    ratio = np.float32(N) / np.float32(M)
    idx = [min(int(np.float32(j) * ratio), N - 1) for j in range(M)]
    h = h[:, idx]
    for c, n in ((0, 1), (3, 4), (6, 7), (9, 10)):
        h = conv_zero(s, h, "length_regulator.model.%d" % c, 1)
        h = group_norm(s, h, "length_regulator.model.%d" % n)
        h = h * torch.tanh(F.softplus(h))
    h = conv_zero(s, h, "length_regulator.model.12", 0)
    C = h.shape[2]
    return torch.cat([s["prompt_cond"].reshape(1, 1, C).expand(1, prompt_frames, C), h], 1)


def timestep(s, t, name):
    P = "decoder.estimator." + name
    half = s[P + ".time_mlp.0.weight"].shape[1] // 2
    f = torch.exp(torch.arange(half) * (-9.210340371976184 / half))
    a = (1000 * t)[:, None] * f[None]
    emb = torch.cat([torch.cos(a), torch.sin(a)], -1)
    return lin(s, F.silu(lin(s, emb, P + ".time_mlp.0")), P + ".time_mlp.2")


def rotary_table(s, length):
    table = s["decoder.estimator.freqs_cis"]
    P = table.shape[0]
    if P < length:
        theta = torch.atan2(table[1, :, 1], table[1, :, 0])
        p = torch.arange(P, length)[:, None] * theta[None]
        table = torch.cat([table, torch.stack([torch.cos(p), torch.sin(p)], -1)], 0)
    return table[:length]


def rotary(x, table):
    B, Tn, H, D = x.shape
    pr = x.reshape(B, Tn, H, D // 2, 2)
    x0, x1 = pr[..., 0], pr[..., 1]
    c = table[:, :, 0].reshape(1, Tn, 1, D // 2)
    sn = table[:, :, 1].reshape(1, Tn, 1, D // 2)
    return torch.stack([x0 * c - x1 * sn, x1 * c + x0 * sn], -1).reshape(B, Tn, H, D)


def ada_norm(s, x, c, p):
    scale, shift = lin(s, c, p + ".modulation").chunk(2, -1)
    y = x / torch.sqrt((x * x).mean(-1, keepdim=True) + 1e-5) * s[p + ".norm.weight"]
    return y * scale[:, None] + shift[:, None]


def est_attention(s, x, p):
    B, Tn, W = x.shape
    H = DIMS["est_heads"]
    hd = W // H
    q, k, v = lin(s, x, p + ".wqkv", bias=False).chunk(3, -1)
    table = rotary_table(s, Tn)
    q = rotary(q.reshape(B, Tn, H, hd), table).transpose(1, 2)
    k = rotary(k.reshape(B, Tn, H, hd), table).transpose(1, 2)
    v = v.reshape(B, Tn, H, hd).transpose(1, 2)
    pr = torch.softmax(q @ k.transpose(-1, -2) * (1 / math.sqrt(hd)), -1)
    return lin(s, (pr @ v).transpose(1, 2).reshape(B, Tn, W), p + ".wo", bias=False)


def block(s, x, c, i, skip):
    q = "decoder.estimator.transformer_blocks.%d." % i
    if skip is not None:
        x = lin(s, torch.cat([x, skip], -1), q + "skip_in_linear")
    x = x + est_attention(s, ada_norm(s, x, c, q + "attention_norm"), q + "attention")
    h = ada_norm(s, x, c, q + "ffn_norm")
    return x + lin(s, F.silu(lin(s, h, q + "feed_forward.w1", False)) * lin(s, h, q + "feed_forward.w3", False),
                   q + "feed_forward.w2", False)


def wavenet(s, x, g):
    E = "decoder.estimator."
    H = x.shape[2]
    cond = conv_zero(s, g[:, None], E + "wavenet.cond_layer.conv", 0)
    out = torch.zeros_like(x)
    L = DIMS["wave_layers"]
    for i in range(L):
        a = conv_zero(s, x, E + "wavenet.in_layers.%d.conv" % i, 2) + cond[:, :, 2 * i * H:(2 * i + 2) * H]
        acts = torch.tanh(a[:, :, :H]) * torch.sigmoid(a[:, :, H:2 * H])
        r = conv_zero(s, acts, E + "wavenet.res_skip_layers.%d.conv" % i, 0)
        if i < L - 1:
            x = x + r[:, :, :H]
            out = out + r[:, :, H:]
        else:
            return out + r


def final_layer(s, x, c):
    E = "decoder.estimator."
    shift, scale = lin(s, F.silu(c), E + "final_layer.adaLN_modulation.1").chunk(2, -1)
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    y = (x - mu) / torch.sqrt(var + 1e-6)
    return lin(s, y * (1 + scale[:, None]) + shift[:, None], E + "final_layer.linear")


def estimate(s, x, mu, t, style, prompt):
    E = "decoder.estimator."
    xs = x.transpose(1, 2)
    c = timestep(s, t, "t_embedder")
    m = lin(s, mu, E + "input_embed.mu_projection")
    B, Tn = xs.shape[:2]
    st = style[:, None].expand(B, Tn, style.shape[1])
    h = lin(s, torch.cat([xs, prompt.transpose(1, 2), m, st], -1), E + "input_embed.proj")
    half = DIMS["depth"] // 2
    skips = []
    for i in range(DIMS["depth"]):
        sk = skips.pop() if i > half else None
        h = block(s, h, c, i, sk)
        if i < half:
            skips.append(h)
    h = ada_norm(s, h, c, E + "transformer_norm")
    k = lin(s, torch.cat([h, xs], -1), E + "skip_linear")
    w = wavenet(s, lin(s, k, E + "conv1"), timestep(s, t, "t_embedder2"))
    y = final_layer(s, w + lin(s, k, E + "res_projection"), c)
    return conv_zero(s, y, E + "conv2", 0).transpose(1, 2)


def sample(s, noise, prompt, cond, style, steps, g):
    tp, total = prompt.shape[2], noise.shape[2]
    zp = torch.zeros(1, 80, tp)
    px = torch.cat([prompt, torch.zeros(1, 80, total - tp)], 2)
    x = torch.cat([zp, noise[:, :, tp:]], 2)
    ts = np.linspace(0, 1, steps + 1).astype(np.float32)
    t = float(ts[0])
    dt = float(np.float32(ts[1] - ts[0]))
    for step in range(steps):
        tt = torch.tensor([np.float32(t), np.float32(t)], dtype=torch.float64)
        out = estimate(s, torch.cat([x, x]), torch.cat([cond, torch.zeros_like(cond)]), tt,
                       torch.cat([style, torch.zeros_like(style)]), torch.cat([px, torch.zeros_like(x)]))
        v = (1 + g) * out[:1] - g * out[1:]
        nx = x + v * float(np.float32(dt))
        t = t + dt
        if step + 1 < steps:
            dt = float(ts[step + 2]) - t
        x = torch.cat([zp, nx[:, :, tp:]], 2)
    return x


# ---- vocoder, speaker encoder, tokenizer -------------------------------------------------------

def vocoder_config():
    return dict(BIGVGAN["one"], num_mels=80)


def vocoder_ref():
    return BigVGANRef(vocoder_config(), Rng(31))


def vocoder_checkpoint(ref):
    out = {}
    for k, v in ref.w.items():
        if k.endswith(".weight_v"):
            base = k[: -len(".weight_v")]
            out[base + ".weight"] = wn(ref.w[base + ".weight_g"], v, (1, 2))
        elif k.endswith(".weight_g"):
            continue
        else:
            out[k] = v
    return out


def campplus_net():
    campplus_reference.GEN.manual_seed(91)
    return campplus_reference.Net(dict(feat=80, emb=192, growth=32, bn=4, init=128, m=32), True)


def campplus_embedding(net, samples16):
    bank = campplus_reference.fbank(np.asarray(samples16, np.float64), 16000)
    bank = bank - bank.mean(0, keepdims=True)
    return net.forward(torch.from_numpy(bank[None]))


def tokenizer_json():
    vocab = [["<unk>", 0.0], ["<s>", 0.0], ["</s>", 0.0]]
    vocab += [["<0x%02X>" % b, 0.0] for b in range(256)]
    for ch in MARKER + "abcdefghijklmnopqrstuvwxyzHY.,:":
        vocab.append([ch, -1.0])
    return {"version": "1.0",
            "added_tokens": [{"id": i, "content": t, "special": True} for i, t in
                             enumerate(["<unk>", "<s>", "</s>"])],
            "normalizer": None,
            "pre_tokenizer": {"type": "Metaspace", "replacement": MARKER, "prepend_scheme": "always",
                              "split": False},
            "model": {"type": "Unigram", "unk_id": 0, "vocab": vocab, "byte_fallback": True}}


def tokenize(text):
    data = tokenizer_json()
    ids = {p: i for i, (p, _) in enumerate(data["model"]["vocab"])}
    s = MARKER + text.replace(" ", MARKER)
    out = [1]
    for ch in s:
        if ch in ids:
            out.append(ids[ch])
        else:
            out.extend(ids["<0x%02X>" % b] for b in ch.encode("utf-8"))
    return out


def prompt(text, language):
    table = {"zh": "请用中文朗读接下来的文字", "en": "请用英文朗读接下来的文字",
             "vi": "请用越南语朗读接下来的文字", "ja": "请用日语朗读接下来的文字",
             "ko": "请用韩语朗读接下来的文字", "th": "请用泰语朗读接下来的文字"}
    key = "vi" if language is None else language
    return "You are a helpful assistant. " + table.get(key, table["en"]) + ":" + text


# ---- folders and the pipeline ------------------------------------------------------------------

FOLDERS = {"tiny": ({}, 8, 64), "tiny-q4": ({"quant_bits": 4}, 4, 64),
           "tiny-g32": ({"quant_group_size": 32}, 8, 32), "tiny-g128": ({"quant_group_size": 128}, 8, 128)}
PARAMS = dict(max_tokens=12, temperature=0.8, top_p=0.8, top_k=30, penalty=10.0)
TEXT = "Hello there."


def speech(n, sr, seed):
    return campplus_reference.speech_like(n, sr, seed)


def side_files():
    gen = torch.Generator().manual_seed(5)
    W = DIMS["w2v"]
    mean = (torch.randn(W, generator=gen) * 0.1).float().numpy()
    std = (0.5 + torch.rand(W, generator=gen)).float().numpy()
    mel = campplus_reference.htk_filters(16000, 512, 80, 20.0, 8000.0).astype(np.float32)
    window = povey(400).astype(np.float32)
    return mean, std, mel, window


def write_folder(path, config, bits, group):
    os.makedirs(os.path.join(path, "checkpoints"), exist_ok=True)
    with open(os.path.join(path, "config.json"), "w") as f:
        json.dump(config, f)
    gen = torch.Generator().manual_seed(1234)
    stores = (w2v_store(gen, bits, group), t2s_store(gen, bits, group), s2a_store(gen, bits, group))
    for s, name in zip(stores, ("w2vbert_mlx", "t2s_model", "s2a_mlx")):
        save(os.path.join(path, name + ".safetensors"), s.file)
    mean, std, mel, window = side_files()
    save_npz(os.path.join(path, "w2v_stats.npz"), {"mean": mean, "std": std})
    save_npz(os.path.join(path, "fbank_filters.npz"), {"mel": mel, "window": window})
    net = campplus_net()
    save(os.path.join(path, "campplus.safetensors"), net.w)
    save(os.path.join(path, "bigvgan_mlx.safetensors"), vocoder_checkpoint(vocoder_ref()))
    with open(os.path.join(path, "checkpoints", "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(), f)
    return stores, net


def front(stores, net, wave, rate, language, seed):
    """Everything up to the diffusion noise."""
    w2v, t2s, s2a = stores
    mean, std, mel, window = side_files()
    x16 = resample(wave, rate, 16000)
    feats = T(filter_bank(x16, mel.astype(np.float64), window.astype(np.float64)))
    sem = w2v_encode(w2v, feats)
    normed = (sem - T(mean)) / T(std)
    cond = speaker_condition(t2s, normed)
    style = campplus_embedding(net, x16).reshape(1, 192)
    pmel = T(reference_mel(x16))
    ids = tokenize(prompt(TEXT, language))
    temb = embed_text(t2s, torch.tensor([ids]))
    params = dict(PARAMS, seed=seed)
    codes, hidden, logits = generate_codes(t2s, cond, temb, params)
    seq = condition_sequence(s2a, codes, hidden, pmel.shape[1])
    return dict(x16=x16, feats=feats, semantic=sem, condition=cond, style=style, prompt_mel=pmel,
                ids=np.array(ids, np.int32), text_embeddings=temb, codes=np.array(codes, np.int32),
                hidden=hidden, logits=logits, sequence=seq)


def finish(folder_dir, name, noise, steps=25, guidance=0.7):
    """Sampler and vocoder of a stored front end on the given noise [1, 80, T]."""
    s2a = {k: T(v) for k, v in load(os.path.join(folder_dir, "s2a_ref_" + name.split("@")[0] + ".safetensors")).items()}
    fe = load(os.path.join(folder_dir, "front_" + name + ".safetensors"))
    pmel = T(fe["prompt_mel"])
    mel = sample(s2a, T(noise), pmel.transpose(1, 2), T(fe["sequence"]), T(fe["style"]), steps, guidance)
    mel = mel[:, :, pmel.shape[1]:]
    return vocoder_ref().forward(mel).reshape(-1).numpy()


def main(out):
    os.makedirs(out, exist_ok=True)
    e, meta = {}, {}
    # Front end on its own.
    x = speech(44100, 44100, 3)
    e["resample_in_44100"] = x
    e["resample_44100_16000"] = resample(x, 44100, 16000)
    y = speech(1600, 16000, 4)
    e["resample_in_16000"] = y
    e["resample_16000_22050"] = resample(y, 16000, 22050)
    mean, std, mel, window = side_files()
    z = speech(2400, 16000, 5)
    e["fbank_in"] = z
    e["fbank_out"] = filter_bank(z, mel.astype(np.float64), window.astype(np.float64))
    e["mel_basis"] = mel_basis()
    r = speech(16000, 16000, 6)
    e["refmel_in"] = r
    e["refmel_out"] = reference_mel(r)

    # A one-second reference in the three shapes and rates; the 22,050 Hz one without options.
    refs = {"r22050": (speech(22050, 22050, 7), 22050), "r44100": (speech(44100, 44100, 8), 44100),
            "r16000": (speech(16000, 16000, 9), 16000)}
    for name, (wave, rate) in refs.items():
        e["ref_" + name] = wave
    seed = 42
    meta["seed"] = seed
    meta["text"] = TEXT
    for folder, (config, bits, group) in FOLDERS.items():
        stores, net = write_folder(os.path.join(out, folder), config, bits, group)
        save(os.path.join(out, "s2a_ref_" + folder + ".safetensors"), stores[2].ref)
        runs = ["r22050", "r44100", "r16000"] if folder == "tiny" else ["r22050"]
        for rn in runs:
            wave, rate = refs[rn]
            fe = front(stores, net, wave, rate, "en", seed)
            key = folder + "@" + rn
            save(os.path.join(out, "front_" + key + ".safetensors"),
                 {k: v for k, v in fe.items() if k in ("prompt_mel", "sequence", "style")})
            meta[key] = {"codes": fe["codes"].tolist(), "ids": fe["ids"].tolist()}
            if key == "tiny@r22050":
                for k, v in fe.items():
                    e["front_" + k] = v
                # The stages on their own, on injected noise.
                s2a = stores[2]
                gen = torch.Generator().manual_seed(77)
                noise = torch.randn(1, 80, fe["sequence"].shape[1], generator=gen).float().double()
                e["noise"] = noise
                pm = fe["prompt_mel"].transpose(1, 2)
                e["sample_out"] = sample(s2a, noise, pm, fe["sequence"], fe["style"], 3, 0.7)
                px = torch.cat([pm, torch.zeros(1, 80, noise.shape[2] - pm.shape[2])], 2)
                e["estimate_out"] = estimate(s2a, noise, fe["sequence"], torch.tensor([0.25]), fe["style"], px)
                codes100 = [(7 * i) % DIMS["codes"] for i in range(100)]
                hid = torch.randn(1, 100, DIMS["gpt"], generator=gen).float().double()
                e["cs100_hidden"] = hid
                e["cs100_out"] = condition_sequence(s2a, codes100, hid, 5)
                # The vocoder alone.
                vm = torch.randn(1, 80, 6, generator=gen).float().double()
                e["vocoder_in"] = vm
                e["vocoder_out"] = vocoder_ref().forward(vm)
    save(os.path.join(out, "expected.safetensors"), e)
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(meta, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
