#!/usr/bin/python3
"""Writes ops_cases.json: inputs and expected outputs of the array ops, computed with numpy 1.24
and torch 1.13 (run with Debian's /usr/bin/python3). Expected values follow MLX's semantics where
they differ from numpy's (integer floor_divide truncates, cumsum exclusive/reverse, linspace
formula); the script spells those out.

Each case: {"op": name, "args": {...}, "inputs": [array...], "out": array, "rtol": r, "atol": a}
with array = {"dtype": name, "shape": [...], "data": [...]}; NaN/inf are strings."""

import json
import math
import os

import numpy as np
import torch

rng = np.random.default_rng(1234)
cases = []


def enc(x):
    if isinstance(x, (bool, np.bool_)):
        return bool(x)
    if isinstance(x, (int, np.integer)):
        return int(x)
    f = float(x)
    if math.isnan(f):
        return "nan"
    if math.isinf(f):
        return "inf" if f > 0 else "-inf"
    return f


def arr(a, dtype=None):
    if isinstance(a, torch.Tensor):
        name = str(a.dtype).replace("torch.", "")
        name = {"bool": "bool"}.get(name, name)
        vals = a.float().flatten().tolist() if a.dtype == torch.bfloat16 else a.flatten().tolist()
        return {"dtype": dtype or name, "shape": list(a.shape), "data": [enc(v) for v in vals]}
    a = np.asarray(a)
    name = dtype or a.dtype.name
    return {"dtype": name, "shape": list(a.shape), "data": [enc(v) for v in a.flatten().tolist()]}


def add(op, inputs, out, rtol=0.0, atol=0.0, **args):
    cases.append({"op": op, "args": args, "inputs": inputs, "out": out, "rtol": rtol, "atol": atol})


def bf16(a):
    return torch.tensor(np.asarray(a, dtype=np.float32)).to(torch.bfloat16)


# ---- unary, float32 / float16 / bfloat16 ----
x = np.array([-2.5, -1.5, -0.5, 0.0, 0.5, 1.5, 2.5, 3.7, -3.7, 1e-3, 20.0, -20.0], dtype=np.float32)
xpos = np.array([1e-3, 0.25, 0.5, 1.0, 2.0, 10.0, 1e4, 0.0], dtype=np.float32)
xunit = np.array([-0.99, -0.5, -0.1, 0.0, 0.3, 0.75, 0.999], dtype=np.float32)

def t_ref(fn, a):
    return fn(torch.tensor(a, dtype=torch.float64)).numpy()

unary = {
    "abs": (np.abs, x), "negative": (np.negative, x), "sign": (np.sign, x),
    "square": (np.square, x), "floor": (np.floor, x), "ceil": (np.ceil, x),
    "round": (np.round, x), "exp": (np.exp, x), "expm1": (np.expm1, x),
    "log": (np.log, xpos), "log2": (np.log2, xpos), "log10": (np.log10, xpos),
    "log1p": (np.log1p, xpos), "sqrt": (np.sqrt, xpos),
    "rsqrt": (lambda v: 1 / np.sqrt(v), xpos), "reciprocal": (lambda v: 1 / v, xpos),
    "sin": (np.sin, x), "cos": (np.cos, x), "tan": (np.tan, xunit),
    "arcsin": (np.arcsin, xunit), "arccos": (np.arccos, xunit), "arctan": (np.arctan, x),
    "sinh": (np.sinh, xunit), "cosh": (np.cosh, xunit), "tanh": (np.tanh, x),
    "arcsinh": (np.arcsinh, x), "arccosh": (np.arccosh, xpos + 1), "arctanh": (np.arctanh, xunit),
    "sigmoid": (lambda v: t_ref(torch.sigmoid, v), x),
    "erf": (lambda v: t_ref(torch.erf, v), x),
    "erfinv": (lambda v: t_ref(torch.erfinv, v), xunit),
    "softplus": (lambda v: t_ref(torch.nn.functional.softplus, v), x),
}
for name, (fn, data) in unary.items():
    d64 = data.astype(np.float64)
    ref = np.asarray(fn(d64))
    add(name, [arr(data)], arr(ref.astype(np.float32)), rtol=2e-6, atol=1e-7)
    h = data.astype(np.float16)
    add(name, [arr(h)], arr(np.asarray(fn(h.astype(np.float64))).astype(np.float32).astype(np.float16)),
        rtol=1e-3, atol=1e-6)
    b = bf16(data)
    add(name, [arr(b)], arr(torch.tensor(np.asarray(fn(b.double().numpy())), dtype=torch.float32).to(torch.bfloat16)),
        rtol=8e-3, atol=1e-6)

# Integers: math ops promote to float32; abs/sign/negative keep the type.
xi = np.array([-7, -2, 0, 3, 9], dtype=np.int32)
add("exp", [arr(xi)], arr(np.exp(xi.astype(np.float64)).astype(np.float32)), rtol=2e-6)
add("abs", [arr(xi)], arr(np.abs(xi)))
add("sign", [arr(xi)], arr(np.sign(xi)))
add("negative", [arr(xi.astype(np.int8))], arr(np.negative(xi.astype(np.int8))))
add("floor", [arr(xi)], arr(xi))
add("square", [arr(xi.astype(np.int16))], arr(np.square(xi.astype(np.int16))))

# Special values.
sp = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0], dtype=np.float32)
for name, fn in [("isnan", np.isnan), ("isinf", np.isinf), ("isposinf", np.isposinf),
                 ("isneginf", np.isneginf), ("isfinite", np.isfinite), ("exp", np.exp),
                 ("sign", np.sign), ("abs", np.abs), ("sigmoid", lambda v: t_ref(torch.sigmoid, v)),
                 ("logical_not", np.logical_not)]:
    with np.errstate(all="ignore"):
        add(name, [arr(sp)], arr(np.asarray(fn(sp.astype(np.float64))).astype(np.float32)
                                 if np.asarray(fn(sp)).dtype.kind == "f" else fn(sp)))
add("isnan", [arr(xi)], arr(np.zeros(5, dtype=bool)))
add("bitwise_invert", [arr(xi)], arr(np.invert(xi)))
add("round", [arr(np.array([0.125, 2.675, -1.005, 12.5], dtype=np.float32))],
    arr(np.array([0.12, 2.68, -1.0, 12.5], dtype=np.float32)), rtol=1e-6, decimals=2)

# ---- binary ----
a = rng.uniform(-4, 4, (3, 1)).astype(np.float32)
b = rng.uniform(0.5, 3, (1, 4)).astype(np.float32)
bsign = np.array([[-2.0, -0.75, 1.25, 3.0]], dtype=np.float32)
binary = {
    "add": np.add, "subtract": np.subtract, "multiply": np.multiply, "divide": np.divide,
    "maximum": np.maximum, "minimum": np.minimum, "arctan2": np.arctan2,
    "logaddexp": np.logaddexp, "floor_divide": np.floor_divide, "remainder": np.mod,
    "equal": np.equal, "not_equal": np.not_equal, "less": np.less, "less_equal": np.less_equal,
    "greater": np.greater, "greater_equal": np.greater_equal,
}
for name, fn in binary.items():
    ref = fn(a.astype(np.float64), bsign.astype(np.float64))
    out = ref if ref.dtype == bool else ref.astype(np.float32)
    add(name, [arr(a), arr(bsign)], arr(out), rtol=2e-6, atol=1e-6)
    ah, bh = a.astype(np.float16), bsign.astype(np.float16)
    refh = fn(ah.astype(np.float32), bh.astype(np.float32))
    add(name, [arr(ah), arr(bh)], arr(refh if refh.dtype == bool else refh.astype(np.float16)),
        rtol=1e-3, atol=1e-4)
add("power", [arr(np.abs(a)), arr(b)], arr((np.abs(a).astype(np.float64) ** b).astype(np.float32)), rtol=2e-6)

# Integer division: MLX's floor_divide truncates toward zero; remainder has the divisor's sign.
ia = np.array([[-7], [7], [-8], [5], [0]], dtype=np.int32)
ib = np.array([[2, -2, 3, -3]], dtype=np.int32)
trunc = (np.abs(ia) // np.abs(ib)) * np.sign(ia) * np.sign(ib)
add("floor_divide", [arr(ia), arr(ib)], arr(trunc.astype(np.int32)))
add("remainder", [arr(ia), arr(ib)], arr(np.mod(ia, ib)))
add("remainder", [arr(ia.astype(np.int8)), arr(ib.astype(np.int8))], arr(np.mod(ia, ib).astype(np.int8)))
add("floor_divide", [arr(ia.astype(np.float32)), arr(ib.astype(np.float32))],
    arr(np.floor_divide(ia, ib).astype(np.float32)))
add("remainder", [arr(ia.astype(np.float32) + 0.5), arr(ib.astype(np.float32))],
    arr(np.mod(ia.astype(np.float32) + 0.5, ib.astype(np.float32))), rtol=1e-6)
add("power", [arr(np.array([2, -3, 5, 0], dtype=np.int32)), arr(np.array([10, 3, 0, 4], dtype=np.int32))],
    arr(np.array([1024, -27, 1, 0], dtype=np.int32)))
ua = np.array([0b1100, 0b1010, 255, 1], dtype=np.uint8)
ub = np.array([0b1010, 0b0110, 3, 7], dtype=np.uint8)
for name, fn in [("bitwise_and", np.bitwise_and), ("bitwise_or", np.bitwise_or),
                 ("bitwise_xor", np.bitwise_xor), ("left_shift", np.left_shift),
                 ("right_shift", np.right_shift)]:
    add(name, [arr(ua), arr(ub)], arr(fn(ua, ub)))
add("right_shift", [arr(np.array([-16, 16], dtype=np.int32)), arr(np.array([2, 2], dtype=np.int32))],
    arr(np.array([-4, 4], dtype=np.int32)))
la, lb = np.array([True, True, False, False]), np.array([True, False, True, False])
add("logical_and", [arr(la), arr(lb)], arr(la & lb))
add("logical_or", [arr(la), arr(lb)], arr(la | lb))
# Mixed types promote: uint8 + int8 -> int16, int32 + float16 -> float16.
add("add", [arr(np.array([200, 7], dtype=np.uint8)), arr(np.array([-100, 3], dtype=np.int8))],
    arr(np.array([100, 10], dtype=np.int16)))
add("multiply", [arr(np.array([3, -2], dtype=np.int32)), arr(np.array([0.5, 1.5], dtype=np.float16))],
    arr(np.array([1.5, -3.0], dtype=np.float16)))
# NaN propagates through maximum and minimum.
add("maximum", [arr(np.array([np.nan, 1.0, 2.0], dtype=np.float32)), arr(np.array([1.0, np.nan, 1.0], dtype=np.float32))],
    arr(np.array([np.nan, np.nan, 2.0], dtype=np.float32)))
add("minimum", [arr(np.array([np.nan, 1.0, 2.0], dtype=np.float32)), arr(np.array([1.0, np.nan, 1.0], dtype=np.float32))],
    arr(np.array([np.nan, np.nan, 1.0], dtype=np.float32)))
add("not_equal", [arr(np.array([np.nan, 1.0], dtype=np.float32)), arr(np.array([np.nan, 1.0], dtype=np.float32))],
    arr(np.array([True, False])))
add("equal", [arr(np.array([np.nan, 1.0], dtype=np.float32)), arr(np.array([np.nan, 1.0], dtype=np.float32))],
    arr(np.array([False, True])))

# ---- reductions ----
r = rng.uniform(-3, 3, (2, 3, 4)).astype(np.float32)
ri = rng.integers(-50, 50, (2, 3, 4)).astype(np.int32)
for axes in [None, [0], [1, 2], [-1], [0, 2]]:
    ax = None if axes is None else tuple(axes)
    for keep in [False, True]:
        kw = {"keepdims": keep} if axes is None else {"axes": axes, "keepdims": keep}
        add("sum", [arr(r)], arr(np.sum(r.astype(np.float64), axis=ax, keepdims=keep).astype(np.float32)), rtol=1e-5, atol=1e-5, **kw)
        add("prod", [arr(r)], arr(np.prod(r.astype(np.float64), axis=ax, keepdims=keep).astype(np.float32)), rtol=1e-5, atol=1e-6, **kw)
        add("max", [arr(r)], arr(np.max(r, axis=ax, keepdims=keep)), **kw)
        add("min", [arr(ri)], arr(np.min(ri, axis=ax, keepdims=keep)), **kw)
        add("mean", [arr(r)], arr(np.mean(r.astype(np.float64), axis=ax, keepdims=keep).astype(np.float32)), rtol=1e-5, atol=1e-6, **kw)
        add("mean", [arr(ri)], arr(np.mean(ri.astype(np.float64), axis=ax, keepdims=keep).astype(np.float32)), rtol=1e-6, **kw)
        add("var", [arr(r)], arr(np.var(r.astype(np.float64), axis=ax, keepdims=keep).astype(np.float32)), rtol=1e-5, atol=1e-6, **kw)
        add("std", [arr(r)], arr(np.std(r.astype(np.float64), axis=ax, keepdims=keep, ddof=1).astype(np.float32)), rtol=1e-5, atol=1e-6, ddof=1, **kw)
        add("logsumexp", [arr(r)], arr(torch.logsumexp(torch.tensor(r, dtype=torch.float64), dim=list(range(3)) if ax is None else list(ax), keepdim=keep).numpy().astype(np.float32)), rtol=1e-6, atol=1e-6, **kw)
        add("sum", [arr(ri)], arr(np.sum(ri, axis=ax, keepdims=keep).astype(np.int32)), **kw)
        add("all", [arr(ri > -40)], arr(np.all(ri > -40, axis=ax, keepdims=keep)), **kw)
        add("any", [arr(ri > 45)], arr(np.any(ri > 45, axis=ax, keepdims=keep)), **kw)
# Sum dtypes: int8 -> int32, uint8 -> uint32, bool -> int32; float16 accumulates in float32.
i8 = np.full((300,), 100, dtype=np.int8)
add("sum", [arr(i8)], arr(np.array(30000, dtype=np.int32)))
add("sum", [arr(np.full((3,), 200, dtype=np.uint8))], arr(np.array(600, dtype=np.uint32)))
add("sum", [arr(np.ones((5,), dtype=bool))], arr(np.array(5, dtype=np.int32)))
h = rng.uniform(0, 1, (2048,)).astype(np.float16)
add("sum", [arr(h)], arr(np.array(h.astype(np.float64).sum(), dtype=np.float16)), rtol=1e-3)
add("max", [arr(np.array([1.0, np.nan, 3.0], dtype=np.float32))], arr(np.array(np.nan, dtype=np.float32)))
add("var", [arr(np.array([1.0, 2.0, 4.0], dtype=np.float32))], arr(np.array(np.inf, dtype=np.float32)), ddof=3)
# logsumexp: an all -inf row gives -inf (not NaN), +inf gives +inf.
add("logsumexp", [arr(np.array([[-np.inf, -np.inf], [np.inf, 1.0], [0.0, 0.0]], dtype=np.float32))],
    arr(np.array([-np.inf, np.inf, math.log(2.0)], dtype=np.float32)), rtol=1e-6, axes=[1], keepdims=False)
add("logsumexp", [arr(np.array([1000.0, 1000.0], dtype=np.float16))],
    arr(np.array(1000.0 + math.log(2.0), dtype=np.float16)), rtol=1e-3, keepdims=False)
# argmax / argmin: uint32, first index on ties; a leading NaN wins.
t = np.array([[1, 3, 3, 0], [2, 2, 2, 2], [5, 1, 5, 1]], dtype=np.float32)
for axis in [0, 1, -1]:
    add("argmax", [arr(t)], arr(np.argmax(t, axis=axis).astype(np.uint32)), axis=axis, keepdims=False)
    add("argmin", [arr(t)], arr(np.argmin(t, axis=axis).astype(np.uint32)), axis=axis, keepdims=False)
add("argmax", [arr(t)], arr(np.argmax(t, axis=1, keepdims=True).astype(np.uint32)), axis=1, keepdims=True)
add("argmax", [arr(t)], arr(np.array(np.argmax(t), dtype=np.uint32)), keepdims=False)
add("argmax", [arr(np.array([np.nan, 5.0, 7.0], dtype=np.float32))], arr(np.array(0, dtype=np.uint32)), keepdims=False)
add("argmax", [arr(np.array([1.0, 5.0, np.nan, 7.0], dtype=np.float32))], arr(np.array(3, dtype=np.uint32)), keepdims=False)
add("argmin", [arr(np.array([4.0, np.nan, 2.0], dtype=np.float32))], arr(np.array(2, dtype=np.uint32)), keepdims=False)

# ---- softmax ----
s = rng.uniform(-5, 5, (3, 5)).astype(np.float32)
add("softmax", [arr(s)], arr(torch.softmax(torch.tensor(s, dtype=torch.float64), -1).numpy().astype(np.float32)), rtol=1e-6, atol=1e-7, axes=[-1], precise=False)
add("softmax", [arr(s)], arr(torch.softmax(torch.tensor(s, dtype=torch.float64), 0).numpy().astype(np.float32)), rtol=1e-6, atol=1e-7, axes=[0], precise=False)
sall = torch.softmax(torch.tensor(s, dtype=torch.float64).flatten(), 0).reshape(3, 5).numpy()
add("softmax", [arr(s)], arr(sall.astype(np.float32)), rtol=1e-6, atol=1e-7, axes=[0, 1], precise=False)
sh = (s * 3).astype(np.float16)
add("softmax", [arr(sh)], arr(torch.softmax(torch.tensor(sh, dtype=torch.float32), -1).numpy().astype(np.float16)), rtol=0, atol=0, axes=[-1], precise=True)
add("softmax", [arr(sh)], arr(torch.softmax(torch.tensor(sh, dtype=torch.float32), -1).numpy().astype(np.float16)), rtol=4e-3, atol=1e-4, axes=[-1], precise=False)
add("softmax", [arr(np.array([1, 2, 3], dtype=np.int32))], arr(torch.softmax(torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64), 0).numpy().astype(np.float32)), rtol=1e-6, axes=[-1], precise=False)

# ---- cumsum (MLX: exclusive starts at 0; reverse mirrors) ----
c = np.array([[1, 2, 3, 4], [5, -6, 7, 8]], dtype=np.int32)
for axis in [0, 1]:
    for rev in [False, True]:
        for inc in [True, False]:
            v = np.flip(c, axis) if rev else c
            cs = np.cumsum(v, axis=axis)
            if not inc:
                cs = cs - v
            if rev:
                cs = np.flip(cs, axis)
            add("cumsum", [arr(c)], arr(cs.astype(np.int32)), axis=axis, reverse=rev, inclusive=inc)
add("cumsum", [arr(np.array([100, 100, 100], dtype=np.int8))], arr(np.array([100, -56, 44], dtype=np.int8)), axis=0, reverse=False, inclusive=True)
add("cumsum", [arr(np.array([True, False, True]))], arr(np.array([1, 1, 2], dtype=np.int32)), axis=0, reverse=False, inclusive=True)

# ---- sorting ----
so = np.array([[3.0, np.nan, 1.0, 2.0, 1.0], [0.5, -1.0, np.nan, -np.inf, 0.5]], dtype=np.float32)
add("sort", [arr(so)], arr(np.sort(so, axis=-1)), axis=-1)
add("sort", [arr(so)], arr(np.sort(so, axis=0)), axis=0)
add("argsort", [arr(so)], arr(np.argsort(so, axis=-1, kind="stable").astype(np.uint32)), axis=-1)
ti = np.array([5, 1, 4, 1, 5, 9, 2, 6], dtype=np.int32)
add("argsort", [arr(ti)], arr(np.argsort(ti, kind="stable").astype(np.uint32)), axis=0)
add("sort", [arr(ti.astype(np.float16))], arr(np.sort(ti.astype(np.float16))), axis=0)

# ---- creation (MLX formulas) ----
def mlx_linspace(start, stop, n):
    tt = np.arange(n, dtype=np.float32) / np.float32(n - 1)
    return ((np.float32(1) - tt) * np.float32(start) + tt * np.float32(stop)).astype(np.float32)
add("linspace", [], arr(mlx_linspace(0.0, 1.0, 7)), start=0.0, stop=1.0, num=7, rtol=0, atol=0)
add("linspace", [], arr(mlx_linspace(-3.5, 10.25, 50)), start=-3.5, stop=10.25, num=50, rtol=0, atol=0)
add("linspace", [], arr(np.array([2.5], dtype=np.float32)), start=2.5, stop=9.0, num=1)
add("arange", [], arr((0.1 + np.arange(10) * 0.3).astype(np.float32)), start=0.1, stop=3.05, step=0.3)
add("arange", [], arr(np.arange(5, -3, -2, dtype=np.int32)), start=5, stop=-3, step=-2, dtype="int32")
add("arange", [], arr(np.zeros((0,), dtype=np.float32)), start=3.0, stop=1.0, step=1.0)
for n, m, k in [(3, 3, 0), (3, 4, 1), (4, 2, -1)]:
    add("eye", [], arr(np.eye(n, m, k, dtype=np.float32)), n=n, m=m, k=k)

# ---- astype ----
f = np.array([-2.7, -0.5, 0.0, 0.9, 2.5, 127.9, -128.6], dtype=np.float32)
add("astype", [arr(f)], arr(np.trunc(f).astype(np.int32)), dtype="int32")
add("astype", [arr(f)], arr(np.trunc(f).astype(np.int8)), dtype="int8")
add("astype", [arr(np.array([np.nan, 0.0, -0.0, 0.1], dtype=np.float32))], arr(np.array([True, False, False, True])), dtype="bool")
big = np.array([65504.0, 65519.0, 65520.0, 1e5, -1e5, 1e-8, 6e-8], dtype=np.float32)
add("astype", [arr(big)], arr(big.astype(np.float16)), dtype="float16")
bfv = np.array([1.00390625, 1.01171875, 3.14159265, -2.7182817, 1e30, 65504.0], dtype=np.float32)
add("astype", [arr(bfv)], arr(torch.tensor(bfv).to(torch.bfloat16)), dtype="bfloat16")
add("astype", [arr(np.array([True, False]))], arr(np.array([1.0, 0.0], dtype=np.float32)), dtype="float32")
add("astype", [arr(np.array([300, -1], dtype=np.int32))], arr(np.array([300, -1], dtype=np.int32).astype(np.uint8)), dtype="uint8")

# ---- shape ops ----
g = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
add("transpose", [arr(g)], arr(np.transpose(g, (2, 0, 1))), axes=[2, 0, 1])
add("transpose", [arr(g)], arr(np.transpose(g)), axes=None)
add("swapaxes", [arr(g)], arr(np.swapaxes(g, 0, 2)), axis1=0, axis2=2)
add("moveaxis", [arr(g)], arr(np.moveaxis(g, 0, -1)), source=0, destination=-1)
add("reshape", [arr(g)], arr(g.reshape(4, -1)), shape=[4, -1])
add("flatten", [arr(g)], arr(g.reshape(2, 12)), start_axis=1, end_axis=-1)
add("expand_dims", [arr(g)], arr(np.expand_dims(g, (0, 3))), axes=[0, 3])
add("squeeze", [arr(g.reshape(2, 1, 12, 1))], arr(g.reshape(2, 12)), axes=None)
add("broadcast_to", [arr(np.arange(3, dtype=np.int32).reshape(3, 1))], arr(np.broadcast_to(np.arange(3, dtype=np.int32).reshape(3, 1), (2, 3, 4))), shape=[2, 3, 4])
for start, stop, step in [(1, None, 1), (None, None, -1), (-3, -1, 1), (None, None, 2), (3, 0, -2), (-100, 100, 3), (5, 2, 1), (None, -5, -1)]:
    v = np.arange(10, dtype=np.int32)
    add("slice1", [arr(v)], arr(v[slice(start, stop, step)]), start=start, stop=stop, step=step)
add("concatenate", [arr(g), arr(g[:, :1] * 2)], arr(np.concatenate([g, g[:, :1] * 2], axis=1)), axis=1)
add("concatenate", [arr(np.array([1, 2], dtype=np.int32)), arr(np.array([0.5], dtype=np.float32))], arr(np.array([1, 2, 0.5], dtype=np.float32)), axis=0)
add("stack", [arr(g[0]), arr(g[1])], arr(np.stack([g[0], g[1]], axis=1)), axis=1)
m = np.arange(6, dtype=np.float32).reshape(2, 3)
add("pad", [arr(m)], arr(np.pad(m, ((1, 0), (2, 1)), constant_values=-1)), widths=[[1, 0], [2, 1]], value=-1.0, mode="constant")
add("pad", [arr(m)], arr(np.pad(m, ((1, 2), (0, 3)), mode="edge")), widths=[[1, 2], [0, 3]], value=0.0, mode="edge")
add("repeat", [arr(m)], arr(np.repeat(m, 2, axis=1)), repeats=2, axis=1)
add("repeat", [arr(m)], arr(np.repeat(m, 3)), repeats=3, axis=None)
add("tile", [arr(m)], arr(np.tile(m, (2, 1, 2))), reps=[2, 1, 2])
add("tile", [arr(m)], arr(np.tile(m, 3)), reps=[3])
add("roll", [arr(m)], arr(np.roll(m, 2, axis=1)), shift=2, axis=1)
add("roll", [arr(m)], arr(np.roll(m, -4)), shift=-4, axis=None)
sq = np.arange(1, 13, dtype=np.float32).reshape(3, 4)
for k in [-1, 0, 2]:
    add("tril", [arr(sq)], arr(np.tril(sq, k)), k=k)
    add("triu", [arr(sq)], arr(np.triu(sq, k)), k=k)

# ---- indexing ----
tk = np.arange(12, dtype=np.float32).reshape(3, 4)
idx = np.array([[2, -1], [0, 1]], dtype=np.int32)
add("take", [arr(tk), arr(idx)], arr(np.take(tk, idx, axis=1)), axis=1)
add("take", [arr(tk), arr(idx)], arr(np.take(tk, idx)), axis=None)
ta = np.array([[3, 0], [1, 1], [-1, 2]], dtype=np.int32)
add("take_along_axis", [arr(tk), arr(ta)], arr(np.take_along_axis(tk, np.where(ta < 0, ta + 4, ta), axis=1)), axis=1)
pa = np.array([[0], [2], [1]], dtype=np.int32)
pv = tk.copy(); np.put_along_axis(pv, pa, -5.0, axis=1)
add("put_along_axis", [arr(tk), arr(pa), arr(np.array(-5.0, dtype=np.float32))], arr(pv), axis=1)
sa = np.array([[0, 0, 1, 0]], dtype=np.int32)
sv = tk.copy(); np.add.at(sv, (sa.repeat(1, 0), np.arange(4)[None, :]), 1.0)
add("scatter_add_axis", [arr(tk[:2]), arr(np.array([[0, 0, 1, 0]], dtype=np.int32)), arr(np.ones((1, 4), dtype=np.float32))],
    arr(tk[:2] + np.array([[1, 1, 0, 1], [0, 0, 1, 0]], dtype=np.float32)), axis=0)
si = np.array([2, 0, 2], dtype=np.int32)
upd = np.arange(12, dtype=np.float32).reshape(3, 4)
ref = np.zeros((3, 4), dtype=np.float32); np.add.at(ref, si, upd)
add("scatter_add", [arr(np.zeros((3, 4), dtype=np.float32)), arr(si), arr(upd)], arr(ref), axis=0)
cond = np.array([[True, False, True]])
add("where", [arr(cond), arr(np.arange(6, dtype=np.int32).reshape(2, 3)), arr(np.array([[-1.5], [-2.5]], dtype=np.float32))],
    arr(np.where(cond, np.arange(6).reshape(2, 3), np.array([[-1.5], [-2.5]])).astype(np.float32)))
su = np.arange(20, dtype=np.int32).reshape(4, 5)
sref = su.copy(); sref[1:4:2, ::-2] = np.array([100, 200, 300], dtype=np.int32)
add("slice_update", [arr(su), arr(np.array([100, 200, 300], dtype=np.int32))], arr(sref), start=[1, -1], stop=[4, -6], strides=[2, -2])

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ops_cases.json")
with open(path, "w") as fh:
    json.dump(cases, fh, separators=(",", ":"))
print(f"{len(cases)} cases -> {path}")
