#!/usr/bin/python3
"""Reference outputs of torch 1.13 layers for NN_test.cpp, written in MLX's weight layout.

Run from this directory: /usr/bin/python3 gen_nn.py  (writes nn_layers.safetensors)
Keys are "<case>.<name>": the layer's parameters under their MLX keys, inputs and outputs.
"""
import numpy as np
import torch
import torch.nn.functional as F

import mlx_quant
import st_io

torch.manual_seed(1234)
out = {}


def put(case, **arrays):
    for k, v in arrays.items():
        out[f"{case}.{k}"] = v.detach().contiguous() if isinstance(v, torch.Tensor) else v


with torch.no_grad():
    # Linear, with and without bias, on a 3-D input.
    lin = torch.nn.Linear(5, 4)
    x = torch.randn(2, 3, 5)
    put("linear", weight=lin.weight, bias=lin.bias, x=x, y=lin(x))
    lin = torch.nn.Linear(5, 4, bias=False)
    put("linear_nobias", weight=lin.weight, x=x, y=lin(x))

    # Sequential(Linear, ReLU, Linear): MLX keys layers.0 and layers.2.
    seq = torch.nn.Sequential(torch.nn.Linear(5, 6), torch.nn.ReLU(), torch.nn.Linear(6, 3))
    put("sequential", **{"layers.0.weight": seq[0].weight, "layers.0.bias": seq[0].bias,
                         "layers.2.weight": seq[2].weight, "layers.2.bias": seq[2].bias},
        x=x, y=seq(x))

    # Embedding lookup and the tied head.
    emb = torch.nn.Embedding(10, 4)
    ids = torch.tensor([[0, 9, 3], [3, 3, 1]], dtype=torch.int32)
    hx = torch.randn(2, 4)
    put("embedding", weight=emb.weight, ids=ids, y=emb(ids.long()), head_x=hx,
        head_y=hx @ emb.weight.T)

    # LayerNorm and RMSNorm over the last axis.
    x = torch.randn(2, 3, 8) * 3 + 1
    ln = torch.nn.LayerNorm(8)
    ln.weight.copy_(torch.randn(8))
    ln.bias.copy_(torch.randn(8))
    put("layernorm", weight=ln.weight, bias=ln.bias, x=x, y=ln(x),
        y_noaffine=F.layer_norm(x, (8,), eps=1e-5))
    w = torch.randn(8)
    put("rmsnorm", weight=w, x=x, y=x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-5) * w)

    # GroupNorm, 8 channels in 4 groups; torch runs channels-first, MLX channels-last.
    x = torch.randn(2, 5, 8) * 2 - 0.5                  # [B, L, C]
    gw, gb = torch.randn(8), torch.randn(8)
    gn = torch.nn.GroupNorm(4, 8)
    gn.weight.copy_(gw)
    gn.bias.copy_(gb)
    put("groupnorm_pt", weight=gw, bias=gb, x=x, y=gn(x.transpose(1, 2)).transpose(1, 2))
    # MLX's default grouping puts channel c in group c mod 4: regroup the channels so that each
    # group is contiguous, let torch normalise, and put them back.
    perm = [c for g in range(4) for c in range(8) if c % 4 == g]
    inv = [perm.index(c) for c in range(8)]
    xp = x[..., perm].transpose(1, 2)
    y = F.group_norm(xp, 4, eps=1e-5).transpose(1, 2)[..., inv] * gw + gb
    put("groupnorm_mlx", weight=gw, bias=gb, x=x, y=y)

    # InstanceNorm: statistics over the positions of each channel.
    x = torch.randn(2, 7, 5) * 2 + 1                   # [B, L, C]
    inorm = torch.nn.InstanceNorm1d(5, affine=True)
    inorm.weight.copy_(torch.randn(5))
    inorm.bias.copy_(torch.randn(5))
    put("instancenorm", weight=inorm.weight, bias=inorm.bias, x=x,
        y=inorm(x.transpose(1, 2)).transpose(1, 2))

    # BatchNorm: evaluation with stored statistics, and training with batch statistics.
    bn = torch.nn.BatchNorm1d(6)
    bn.weight.copy_(torch.randn(6))
    bn.bias.copy_(torch.randn(6))
    bn.running_mean.copy_(torch.randn(6))
    bn.running_var.copy_(torch.rand(6) + 0.5)
    x = torch.randn(3, 7, 6) * 2 + 1                    # [B, L, C]
    params = dict(weight=bn.weight.clone(), bias=bn.bias.clone(),
                  running_mean=bn.running_mean.clone(), running_var=bn.running_var.clone())
    bn.eval()
    y_eval = bn(x.transpose(1, 2)).transpose(1, 2)
    bn.train()
    y_train = bn(x.transpose(1, 2)).transpose(1, 2)
    # Running statistics after one step, with MLX's biased batch variance.
    m = x.mean((0, 1))
    v = x.var((0, 1), unbiased=False)
    put("batchnorm", **params, x=x, y_eval=y_eval, y_train=y_train,
        new_mean=0.9 * params["running_mean"] + 0.1 * m,
        new_var=0.9 * params["running_var"] + 0.1 * v)

    # LSTM: MLX keeps one bias, b_ih + b_hh, and the same i, f, g, o gate order.
    lstm = torch.nn.LSTM(3, 4, batch_first=True)
    x = torch.randn(2, 5, 3)
    h0, c0 = torch.randn(1, 2, 4), torch.randn(1, 2, 4)
    y, (hn, cn) = lstm(x)
    y2, (hn2, cn2) = lstm(x, (h0, c0))
    put("lstm", Wx=lstm.weight_ih_l0, Wh=lstm.weight_hh_l0,
        bias=lstm.bias_ih_l0 + lstm.bias_hh_l0, x=x, y=y, c_last=cn[0], h0=h0[0], c0=c0[0],
        y_state=y2, c_last_state=cn2[0])

    # Activations on a grid that crosses every kink.
    x = torch.linspace(-5, 5, 41)
    acts = {
        "gelu": F.gelu(x), "gelu_tanh": F.gelu(x, approximate="tanh"),
        "gelu_fast": x * torch.sigmoid(1.702 * x), "silu": F.silu(x), "relu": F.relu(x),
        "relu6": F.relu6(x), "leaky_relu": F.leaky_relu(x, 0.01), "elu": F.elu(x),
        "celu": F.celu(x, 1.0), "mish": F.mish(x), "log_sigmoid": F.logsigmoid(x),
        "hard_swish": F.hardswish(x), "hard_tanh": F.hardtanh(x),
        "hard_shrink": F.hardshrink(x, 0.5), "soft_shrink": F.softshrink(x, 0.5),
        "softsign": F.softsign(x), "selu": 1.0507 * F.elu(x, 1.67326),
        "glu": F.glu(x[:40].reshape(4, 10), -1), "prelu": F.prelu(x, torch.tensor([0.25])),
    }
    put("act", x=x, **acts)

    # Convolutions: torch weights are [out, in/groups, k...]; MLX's are channels-last.
    x = torch.randn(2, 6, 11)                          # [N, Cin, L]
    conv = torch.nn.Conv1d(6, 4, 3, stride=2, padding=2, dilation=2, groups=2)
    put("conv1d", weight=conv.weight.permute(0, 2, 1), bias=conv.bias, x=x.transpose(1, 2),
        y=conv(x).transpose(1, 2))
    dw = torch.nn.Conv1d(6, 6, 5, padding=2, groups=6, bias=False)
    put("conv1d_dw", weight=dw.weight.permute(0, 2, 1), x=x.transpose(1, 2),
        y=dw(x).transpose(1, 2))
    x2 = torch.randn(2, 4, 9, 7)                       # [N, C, H, W]
    c2 = torch.nn.Conv2d(4, 6, (3, 2), stride=(2, 1), padding=(1, 0), dilation=(1, 2), groups=2)
    put("conv2d", weight=c2.weight.permute(0, 2, 3, 1), bias=c2.bias, x=x2.permute(0, 2, 3, 1),
        y=c2(x2).permute(0, 2, 3, 1))
    ct = torch.nn.ConvTranspose1d(6, 3, 4, stride=3, padding=1, output_padding=1, dilation=1)
    put("convtr1d", weight=ct.weight.permute(1, 2, 0), bias=ct.bias, x=x.transpose(1, 2),
        y=ct(x).transpose(1, 2))

# Quantized layers: packed by mlx_quant.py from the format description; the reference output
# uses the dequantized weight.
rng = np.random.default_rng(5)
for case, group, bits in [("qlinear4", 32, 4), ("qlinear3", 32, 3), ("qlinear8", 64, 8)]:
    w = rng.standard_normal((8, 64)).astype(np.float32)
    bias = rng.standard_normal(8).astype(np.float32)
    x = rng.standard_normal((2, 3, 64)).astype(np.float32)
    wq, sc, bi = mlx_quant.quantize(w, group, bits)
    deq = mlx_quant.dequantize(wq, sc, bi, group, bits)
    put(case, float_weight=w, weight=wq, scales=sc, biases=bi, bias=bias, x=x,
        y=(x.astype(np.float64) @ deq.T.astype(np.float64) + bias).astype(np.float32))
table = rng.standard_normal((6, 64)).astype(np.float32)
wq, sc, bi = mlx_quant.quantize(table, 64, 4)
deq = mlx_quant.dequantize(wq, sc, bi, 64, 4)
ids = np.array([[5, 0], [2, 2]], dtype=np.int32)
hx = rng.standard_normal((3, 64)).astype(np.float32)
put("qembed", float_weight=table, weight=wq, scales=sc, biases=bi, ids=ids, y=deq[ids],
    head_x=hx, head_y=(hx.astype(np.float64) @ deq.T.astype(np.float64)).astype(np.float32))

st_io.save("nn_layers.safetensors", out)
