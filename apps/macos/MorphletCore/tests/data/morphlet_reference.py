"""Independent model of the avatar generator and its motion, standard library only.

Written from the formulas of the avatar's design (seed hash, trait units, OKLCH colours, poses,
outline builders, layout and render steps, SVG text, motion timings and evaluation), not from
the C++ code. Writes a golden JSON file that the MorphletCore tests compare against.

Usage: morphlet_reference.py OUT.json
"""
import json
import math
import sys
import unicodedata

M32 = 0xFFFFFFFF
DEG = math.pi / 180


# Seeds and units ---------------------------------------------------------------------------

WHITE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F,
             0x205F, 0x3000] + list(range(0x2000, 0x200B)))


def normalize(seed):
    s = unicodedata.normalize("NFC", seed)
    a, b = 0, len(s)
    while a < b and ord(s[a]) in WHITE:
        a += 1
    while b > a and ord(s[b - 1]) in WHITE:
        b -= 1
    return s[a:b].lower()


def rotl13(x):
    return ((x << 13) | (x >> 19)) & M32


def fold(h, data):
    for b in data:
        h = rotl13(((h ^ b) * 0xCC9E2D51) & M32)
    return h


def seed_state(seed, norm):
    s = normalize(seed) if norm else seed
    n = (len(s.encode("utf-16-le")) // 2) & M32
    return fold(n ^ 0x6A09E667, s.encode("utf-8"))


def stream(state, key):
    h = fold(state, b"\xff")
    h = fold(h, key.encode("utf-8"))
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & M32
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & M32
    h ^= h >> 16
    return h / 4294967296.0


class Traits:
    def __init__(self, state, overrides):
        self.state = state
        self.overrides = overrides  # key -> ("value", x) | ("choices", [..])

    def value(self, key):
        u = stream(self.state, key)
        if key not in self.overrides:
            return u
        kind, payload = self.overrides[key]
        if kind == "value":
            f = payload
        else:
            if not payload:
                return u
            f = payload[min(len(payload) - 1, math.floor(u * len(payload)))]
        if f > 0:
            return f if f < 1 else 0.999999
        return 0.0

    def number(self, key, lo, hi):
        return lo + (hi - lo) * self.value(key)

    def integer(self, key, lo, hi):
        return lo + math.floor(self.value(key) * (hi - lo + 1))

    def jitter(self, key, amount):
        return amount * (2 * self.value(key) - 1)


# Colour ------------------------------------------------------------------------------------

def oklch_to_linear(L, c, h):
    a = c * math.cos(h * DEG)
    b = c * math.sin(h * DEG)
    l_ = L + 0.3963377774 * a + 0.2158037573 * b
    m_ = L - 0.1055613458 * a - 0.0638541728 * b
    s_ = L - 0.0894841775 * a - 1.2914855480 * b
    l, m, s = l_ ** 3, m_ ** 3, s_ ** 3
    return (4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
            -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
            -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s)


def in_gamut(rgb):
    return all(-0.0001 <= v <= 1.0001 for v in rgb)


def clamp01(v):
    if v != v:
        return 0.0
    return min(max(v, 0.0), 1.0)


def gamut_linear(col):
    L, c, h = col
    rgb = oklch_to_linear(L, c, h)
    if not in_gamut(rgb):
        lo, hi = 0.0, c
        for _ in range(12):
            mid = (lo + hi) * 0.5
            if in_gamut(oklch_to_linear(L, mid, h)):
                lo = mid
            else:
                hi = mid
        rgb = oklch_to_linear(L, lo, h)
    return tuple(clamp01(v) for v in rgb)


def luminance(col):
    r, g, b = gamut_linear(col)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    ya, yb = luminance(a), luminance(b)
    return (max(ya, yb) + 0.05) / (min(ya, yb) + 0.05)


def round_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def to_hex(col):
    out = []
    for v in gamut_linear(col):
        e = 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
        out.append(int(round_away(e * 255)))
    return "#%02x%02x%02x" % tuple(out)


def parse_hex32(s):
    if s.startswith("#"):
        s = s[1:]
    if s.startswith("+"):
        s = s[1:]
    if not s or any(ch not in "0123456789abcdefABCDEF" for ch in s):
        return 0
    v = int(s, 16)
    return v if v <= M32 else 0


def from_hex(text):
    v = parse_hex32(text)

    def dec(x):
        x = x / 255
        return x / 12.92 if x <= 0.04045 else ((x + 0.055) / 1.055) ** 2.4

    R, G, B = dec((v >> 16) & 255), dec((v >> 8) & 255), dec(v & 255)
    l = 0.4122214708 * R + 0.5363325363 * G + 0.0514459929 * B
    m = 0.2119034982 * R + 0.6806995451 * G + 0.1073969566 * B
    s = 0.0883024619 * R + 0.2817188376 * G + 0.6299787005 * B
    cr = lambda x: math.copysign(abs(x) ** (1 / 3), x) if x != 0 else 0.0
    l_, m_, s_ = cr(l), cr(m), cr(s)
    L = 0.2104542553 * l_ + 0.7936177850 * m_ - 0.0040720468 * s_
    a = 1.9779984951 * l_ - 2.4285922050 * m_ + 0.4505937099 * s_
    b = 0.0259040371 * l_ + 0.7827717662 * m_ - 0.8086757660 * s_
    return (L, math.hypot(a, b), math.atan2(b, a) / DEG)


def mix(c1, c2, t):
    L = c1[0] + (c2[0] - c1[0]) * t
    x1, y1 = c1[1] * math.cos(c1[2] * DEG), c1[1] * math.sin(c1[2] * DEG)
    x2, y2 = c2[1] * math.cos(c2[2] * DEG), c2[1] * math.sin(c2[2] * DEG)
    x = x1 + t * (x2 - x1)
    y = y1 + t * (y2 - y1)
    return (L, math.hypot(x, y), math.atan2(y, x) / DEG)


def ensure(fg, bg, minimum):
    if contrast(fg, bg) >= minimum:
        return fg
    first = 1 if bg[0] <= fg[0] else -1
    for d in (first, -first):
        L = fg[0]
        for _ in range(60):
            L = min(max(L + 0.02 * d, 0.0), 1.0)
            cand = (L, fg[1], fg[2])
            if contrast(cand, bg) >= minimum:
                return cand
            if L == 0 or L == 1:
                break
    white, black = (1.0, 0.0, fg[2]), (0.0, 0.0, fg[2])
    return white if contrast(white, bg) > contrast(black, bg) else black


DARK = (0.145, 0.0, 0.0)
TONES = [(0.20, 0.86, 0.085), (0.36, 0.90, 0.028), (0.62, 0.73, 0.135), (0.80, 0.62, 0.165),
         (0.93, 0.87, 0.160), (1.00, 0.34, 0.035)]
TINTS = {"hot": (27, 0.58, 0.6, 0.18), "rose": (358, 0.72, 0.55, 0.16),
         "blush": (12, 0.84, 0.4, 0.1), "bile": (142, 0.66, 0.6, 0.13)}


def ramp(hue, enforce, tone):
    l, c = 0.86, 0.085
    for edge, tl, tc in TONES:
        if edge > tone:
            l, c = tl, tc
            break
    head = ensure((l, c, hue), DARK, 1.5)
    eye = (0.17, 0.02, hue) if head[0] >= 0.5 else (0.97, 0.012, hue)
    bg = (0.965, 0.01, hue)
    if enforce:
        head = ensure(head, bg, 1.25)
        eye = ensure(eye, head, 4.5)
    return bg, head, eye


def tinted(head_hex, eye_hex, tint):
    th, tl, pull, tc = tint
    H, E = from_hex(head_hex), from_hex(eye_hex)
    new_head = ensure((H[0] + pull * (tl - H[0]), max(H[1], tc), th), DARK, 1.5)
    head_out = to_hex(new_head)
    new_eye = ensure(E, new_head, 4.55)
    step = 0.02 if new_head[0] <= new_eye[0] else -0.02
    Lc = new_eye[0]
    n = 1
    while True:
        eye_out = to_hex((Lc, new_eye[1], new_eye[2]))
        worst = min(contrast(from_hex(to_hex(mix(from_hex(eye_hex), from_hex(eye_out), j / 10))),
                             from_hex(to_hex(mix(from_hex(head_hex), from_hex(head_out), j / 10))))
                    for j in range(11))
        if worst >= 4.55:
            return head_out, eye_out
        Ln = min(max(Lc + step, 0.0), 1.0)
        if Ln == Lc:
            return head_out, eye_out
        if n == 40:
            return head_out, to_hex((Ln, new_eye[1], new_eye[2]))
        Lc = Ln
        n += 1


# Poses ---------------------------------------------------------------------------------------

POSE_KEYS = ["esx", "esy", "tilt", "edy", "edx", "esx2", "esy2", "tilt2", "edy2", "lock", "heat",
             "shake", "rock", "bdy"]
POSE_ROWS = {
    "idle": [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    "happy": [1.72, 0.3, 8, -1.5, 1.5, 0.08, 0.05, -16, 0, 1, 0, 0, 0, -2.2],
    "sad": [0.6, 0.56, 26, 3.6, 1.9, -0.05, -0.07, -7, 0, 1, 0, 0, 0, 2.6],
    "mad": [1.85, 0.26, -33, 0.4, 0.6, 0, -0.03, 5, 0, 1, 0.62, 0.55, 0, 0.8],
    "surprised": [1.34, 1.2, -6, -1.05, 0.5, 0.05, 0.07, 3, 0, 1, 0, 0, 0, -1.4],
    "wink": [1.32, 0.76, 5, -0.6, 0.8, 0.26, -0.56, -11, 0, 1, 0, 0, 0, -1.1],
    "sleepy": [1.14, 0.22, 0, 2.4, 0.3, -0.04, 0.03, 4, 0, 1, 0, 0, 0, 1.2],
    "smug": [1.3, 0.42, 18, -0.5, 0.5, 0.06, -0.06, -36, 0, 1, 0, 0, 0, -1.0],
    "unsure": [0.95, 1.02, 4, -0.2, 0.3, 0.24, -0.44, -18, 0, 1, 0, 0, 0, 0],
    "scared": [0.78, 0.96, -12, -1.5, -0.8, -0.04, 0.05, 4, 0, 1, 0, 0.35, 0, -0.6],
    "love": [0.86, 1.28, -14, -0.5, -0.35, 0.05, 0.06, 6, 0, 1, 0.6, 0, 0, -1.6],
    "shy": [0.62, 0.5, 10, 1.4, -0.2, -0.05, -0.04, -8, 0, 1, 0.55, 0, 0, 0.9],
    "sick": [1.25, 0.34, 20, 1.8, 0.8, 0.05, -0.05, -6, 0, 1, 0.6, 0.18, 0, 1.4],
    "thinking": [1.15, 0.62, 0, 4.2, 0.4, 0.02, 0.06, 0, -8.4, 1, 0, 0, 0.8, -0.4],
}
EXPRESSIONS = list(POSE_ROWS)
EXPRESSION_TINT = {"mad": "hot", "love": "rose", "shy": "blush", "sick": "bile"}


def pose_of(name):
    return dict(zip(POSE_KEYS, [float(v) for v in POSE_ROWS[name]]))


def apply_tint(expr, pal):
    if expr not in EXPRESSION_TINT:
        return dict(pal)
    th, te = tinted(pal["head"], pal["eye"], TINTS[EXPRESSION_TINT[expr]])
    w = pose_of(expr)["heat"]
    return {"background": pal["background"],
            "head": to_hex(mix(from_hex(pal["head"]), from_hex(th), w)),
            "eye": to_hex(mix(from_hex(pal["eye"]), from_hex(te), w))}


def apply_pose(layout, p):
    out = json.loads(json.dumps(layout))
    for i, e in enumerate(out["eyes"]):
        s, q = (-1.0, 0.0) if i == 0 else (1.0, 1.0)
        e["cx"] = e["cx"] + s * p["edx"]
        e["cy"] = e["cy"] + p["edy"] + q * p["edy2"]
        e["rx"] = e["rx"] * (p["esx"] + q * p["esx2"])
        e["ry"] = e["ry"] * (p["esy"] + q * p["esy2"])
        e["rotation"] = (1 - p["lock"]) * e["rotation"] + s * (p["tilt"] + q * p["tilt2"])
    out["expressionBodyOffsetY"] = p["bdy"]
    return out


# Paths ---------------------------------------------------------------------------------------

def pt(x, y):
    return {"x": x, "y": y}


def mv(p):
    return {"move": {"to": p}}


def ln(p):
    return {"line": {"to": p}}


def cub(a, b, c):
    return {"cubic": {"control1": a, "control2": b, "end": c}}


def quad(a, b):
    return {"quadratic": {"control": a, "end": b}}


CLOSE = {"close": {}}


def superellipse(cx, cy, rx, ry, n, rot):
    a = 2 ** (-1 / n)
    k = min((8 * a - 4) / 3, 1.0)
    th = rot * DEG
    cs, sn = math.cos(th), math.sin(th)

    def R(x, y):
        return pt(cx + x * cs - y * sn, cy + x * sn + y * cs)

    cmds = [mv(R(rx, 0)),
            cub(R(rx, k * ry), R(k * rx, ry), R(0, ry)),
            cub(R(-k * rx, ry), R(-rx, k * ry), R(-rx, 0)),
            cub(R(-rx, -k * ry), R(-k * rx, -ry), R(0, -ry)),
            cub(R(k * rx, -ry), R(rx, -k * ry), R(rx, 0)),
            CLOSE]
    return {"commands": cmds}


def blob(cx, cy, rx, ry, radii, rot):
    n = len(radii)
    P = []
    for j in range(n):
        th = rot * DEG + j * 2 * math.pi / n
        P.append((cx + rx * radii[j] * math.cos(th), cy + ry * radii[j] * math.sin(th)))
    g = lambda i: P[i % n]
    cmds = [mv(pt(*P[0]))]
    for k in range(n):
        a, b, c, d = g(k - 1), g(k), g(k + 1), g(k + 2)
        c1 = (b[0] + (c[0] - a[0]) / 6, b[1] + (c[1] - a[1]) / 6)
        c2 = (c[0] - (d[0] - b[0]) / 6, c[1] - (d[1] - b[1]) / 6)
        cmds.append(cub(pt(*c1), pt(*c2), pt(*c)))
    cmds.append(CLOSE)
    return {"commands": cmds}


def polygon(cx, cy, rx, ry, sides, rounding, rot):
    t = rounding * 0.5
    t = 0.0 if not (t > 0) else min(t, 0.5)
    phi0 = rot * DEG - math.pi / 2
    V = [(cx + rx * math.cos(phi0 + i * 2 * math.pi / sides),
          cy + ry * math.sin(phi0 + i * 2 * math.pi / sides)) for i in range(sides)]
    toward = lambda a, b: (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t)
    cmds = [mv(pt(*toward(V[0], V[-1])))]
    for i in range(sides):
        nx = (i + 1) % sides
        cmds.append(quad(pt(*V[i]), pt(*toward(V[i], V[nx]))))
        if t < 0.5:
            cmds.append(ln(pt(*toward(V[nx], V[i]))))
    cmds.append(CLOSE)
    return {"commands": cmds}


def box(cx, cy, rx, ry):
    return {"commands": [mv(pt(cx - rx, cy - ry)), {"horizontal": {"to": cx + rx}},
                         {"vertical": {"to": cy + ry}}, {"horizontal": {"to": cx - rx}}, CLOSE]}


def taper(cx, cy, rx, ry, tip):
    k = max(tip, 1.05)
    half = rx * math.sqrt(1 - 1 / (k * k))
    base, apex = cy - ry / k, cy - ry * k
    sh, shy = 0.14 * half, base + (apex - base) * 0.86
    return {"commands": [mv(pt(cx - half, base)), ln(pt(cx - sh, shy)),
                         quad(pt(cx, apex), pt(cx + sh, shy)), ln(pt(cx + half, base)), CLOSE]}


def svg_number(v):
    r = math.floor(v * 100 + 0.5) / 100
    if r == 0:
        return "0"
    if r == math.trunc(r):
        return "%.0f" % r
    s = "%.2f" % r
    s = s.rstrip("0")
    return s[:-1] if s.endswith(".") else s


def svg(path):
    out = []
    P = lambda p: svg_number(p["x"]) + " " + svg_number(p["y"])
    for c in path["commands"]:
        (name, v), = c.items()
        if name == "move":
            out.append("M" + P(v["to"]))
        elif name == "line":
            out.append("L" + P(v["to"]))
        elif name == "horizontal":
            out.append("H" + svg_number(v["to"]))
        elif name == "vertical":
            out.append("V" + svg_number(v["to"]))
        elif name == "cubic":
            out.append("C" + P(v["control1"]) + " " + P(v["control2"]) + " " + P(v["end"]))
        elif name == "quadratic":
            out.append("Q" + P(v["control"]) + " " + P(v["end"]))
        else:
            out.append("Z")
    return "".join(out)


# Generator -----------------------------------------------------------------------------------

BANDS = [("round", 0.22, 1.00), ("organic", 0.48, 0.98), ("boxy", 0.60, 0.86),
         ("capsule", 0.70, 1.02), ("nub", 0.79, 0.88), ("cloud", 0.86, 0.78),
         ("droplet", 0.915, 0.78), ("hexagon", 0.95, 1.05), ("sun", 0.98, 0.70),
         ("triangle", 1.0, 1.15)]


def band(u):
    for b in BANDS:
        if b[1] > u:
            return b
    return BANDS[-1]


def make_layout(t):
    shape, _, factor = band(t.value("shape"))
    s = t.value("body.r")
    n = t.integer("body.pts", 6, 8)
    bx, by = t.value("body.x"), t.value("body.y")
    cx = 1.5 * (2 * bx - 1) + 50
    cy = 1.5 * (2 * by - 1) + 50
    rx = factor * t.number("body.r", 31, 38)
    ry = rx * t.number("body.ratio", 0.92, 1.08)
    expo = t.number("body.n", 1.9, 2.5)
    rot = 0.0
    radii = [1 + t.jitter("body.r%d" % i, 0.16) for i in range(n)]
    sides = rounding = None
    if shape == "boxy":
        expo = t.number("body.n", 3.4, 6.0)
        rot = t.number("body.rot", -20, 20)
    elif shape == "capsule":
        ry = ry * t.number("capsule.squat", 0.55, 0.68)
    elif shape == "droplet":
        cy = cy + 0.22 * ry
        expo = 2.0
    elif shape == "hexagon":
        sides, rot, rounding = 6, t.number("body.rot", -12, 12), t.number("poly.round", 0.24, 0.5)
    elif shape == "triangle":
        sides, rot, rounding = 3, t.number("body.rot", -5, 5), t.number("poly.round", 0.24, 0.5)

    if shape in ("organic", "cloud"):
        k = 0.95 * (min(radii) if radii else 1)
        face = (cx, cy, rx * k, ry * k)
    elif shape == "capsule":
        face = (cx, cy, 0.94 * rx, 0.94 * ry)
    elif shape == "droplet":
        face = (cx, cy + 0.05 * ry, 0.88 * rx, 0.88 * ry)
    elif shape == "hexagon":
        face = (cx, cy, 0.84 * rx, 0.84 * ry)
    elif shape == "triangle":
        face = (cx, cy + 0.1 * ry, 0.54 * rx, 0.36 * ry)
    else:
        face = (cx, cy, rx, ry)

    petals, extra = [], []
    if shape == "capsule":
        petals = [(cx - (rx - ry), cy, ry), (cx + (rx - ry), cy, ry)]
    elif shape == "nub":
        for i in range(t.integer("nub.n", 1, 2)):
            a = 2 * math.pi * t.value("nub.a%d" % i)
            petals.append((cx + rx * math.cos(a) * 0.88, cy + rx * math.sin(a) * 0.88,
                           rx * t.number("nub.r%d" % i, 0.24, 0.40)))
    elif shape == "cloud":
        count = t.integer("cloud.n", 4, 6)
        for i in range(count):
            a = (i + 0.5) * math.pi / count + math.pi
            petals.append((cx + rx * math.cos(a) * 0.8, cy + rx * math.sin(a) * 0.5,
                           rx * t.number("cloud.r%d" % i, 0.44, 0.62)))
    elif shape == "droplet":
        extra.append(taper(cx, cy, rx, ry, t.number("droplet.tip", 1.4, 1.65)))
    elif shape == "sun":
        count = t.integer("sun.n", 6, 9)
        d = rx * t.number("sun.dist", 1, 1.08)
        r = rx * t.number("sun.r", 0.2, 0.26)
        phase = 2 * math.pi * t.value("sun.rot")
        for i in range(count):
            a = phase + i * 2 * math.pi / count
            petals.append((cx + d * math.cos(a), cy + d * math.sin(a), r))

    # Eyes.
    B = rx
    fcx, fcy, frx, fry = face
    rx0 = B * t.number("eye.rx", 0.075, 0.105)
    ratio = t.number("eye.ratio", 1.9, 3.2)
    scale = t.number("eye.scale", 0.78, 1.24)
    stretch = t.number("eye.stretch", 0.85, 1.18)
    gap = B * t.number("eye.gap", 0.1, 0.24)
    hw = rx0 * max(scale, 1)
    hh = rx0 * ratio * max(scale * stretch, 1)
    offset = gap + (0.03 * B + hw)
    gx = frx * t.jitter("gaze.x", 0.09)
    gy = fry * t.number("gaze.y", -0.2, 0.08)
    dy = fry * t.jitter("eye.dy", 0.04)
    A = math.hypot(hw, hh)
    reach = math.hypot((A + (offset + abs(gx))) / frx, (A + (abs(gy) + abs(dy))) / fry)
    fit = 0.9 / reach if reach > 0.9 else 1.0
    lean_limit = min(math.asin(min(max(gap / hh, 0.0), 1.0)) / DEG, 12)
    lean = t.jitter("eye.lean", lean_limit)
    lean2 = t.jitter("eye.lean2", 3.5)
    eexp = t.number("eye.n", 3.5, 6.0)
    ccx, ccy = fcx + gx * fit, fcy + gy * fit
    erx = rx0 * fit
    ery = ratio * erx
    eyes = [
        {"cx": ccx - offset * fit, "cy": ccy, "rx": erx, "ry": ery, "exponent": eexp,
         "rotation": lean},
        {"cx": ccx + offset * fit, "cy": ccy + dy * fit, "rx": scale * erx,
         "ry": stretch * (scale * ery), "exponent": eexp,
         "rotation": min(max(lean + lean2, -12), 12)},
    ]

    if shape in ("organic", "cloud"):
        outline = blob(cx, cy, rx, ry, radii, rot)
    elif shape == "capsule":
        outline = box(cx, cy, rx - ry, ry)
    elif shape in ("hexagon", "triangle"):
        outline = polygon(cx, cy, rx, ry, sides, rounding, rot)
    else:
        outline = superellipse(cx, cy, rx, ry, expo, rot)

    body = {"cx": cx, "cy": cy, "rx": rx, "ry": ry, "exponent": expo, "rotation": rot,
            "radii": radii}
    if sides is not None:
        body["sides"] = sides
        body["rounding"] = rounding
    return {"shape": shape, "body": body,
            "face": {"cx": face[0], "cy": face[1], "rx": face[2], "ry": face[3]},
            "petals": [{"cx": p[0], "cy": p[1], "radius": p[2]} for p in petals],
            "extra": extra, "eyes": eyes, "bodyPath": outline, "expressionBodyOffsetY": 0.0}


def backdrop_path(shape):
    if shape == "square":
        return {"commands": [mv(pt(0.0, 0.0)), {"horizontal": {"to": 100.0}},
                             {"vertical": {"to": 100.0}}, {"horizontal": {"to": 0.0}}, CLOSE]}
    return superellipse(50, 50, 50, 50, 2 if shape == "circle" else 6, 0)


def render(layout, palette, backdrop):
    layers = []
    if backdrop:
        layers.append({"identity": {"backdrop": {}}, "fill": backdrop["fill"],
                       "primitives": [{"path": {"_0": backdrop["path"]}}]})
    for i, p in enumerate(layout["petals"]):
        layers.append({"identity": {"petal": {"_0": i}}, "fill": palette["head"],
                       "primitives": [{"circle": {"_0": p}}]})
    for i, p in enumerate(layout["extra"]):
        layers.append({"identity": {"extra": {"_0": i}}, "fill": palette["head"],
                       "primitives": [{"path": {"_0": p}}]})
    layers.append({"identity": {"body": {}}, "fill": palette["head"],
                   "primitives": [{"path": {"_0": layout["bodyPath"]}}]})
    for i, e in enumerate(layout["eyes"]):
        layers.append({"identity": {"eye": {"_0": i}}, "fill": palette["eye"],
                       "primitives": [{"path": {"_0": superellipse(
                           e["cx"], e["cy"], e["rx"], e["ry"], e["exponent"], e["rotation"])}}],
                       "transformOrigin": pt(e["cx"], e["cy"])})
    return {"layers": layers}


def h0(x):
    return math.floor(x + 0.5)


def h2(x):
    return math.floor(100 * x + 0.5) / 100


def motion_parameters(t):
    blink = h0(3500 + 3000 * t.value("motion.blink"))
    sacc = h0(4200 + 3400 * t.value("motion.saccade"))
    vx = 1.0 + t.value("motion.lookX") * (2.2 - 1.0)
    vy = 0.8 + t.value("motion.lookY") * (1.7 - 0.8)
    return {"breathingPhaseMilliseconds": -h0(2800 * t.value("motion.phase")),
            "bobPhaseMilliseconds": -h0(3400 * t.value("motion.bob")),
            "blinkDurationMilliseconds": blink,
            "blinkPhaseMilliseconds": -h0(t.value("motion.blinkPhase") * blink),
            "lookX": h2(-vx) if t.value("motion.lookXFlip") < 0.5 else h2(vx),
            "lookXMagnitude": h2(vx),
            "lookY": h2(-vy) if t.value("motion.lookYFlip") < 0.5 else h2(vy),
            "lookYMagnitude": h2(vy),
            "saccadeDurationMilliseconds": sacc,
            "saccadePhaseMilliseconds": -h0(t.value("motion.saccadePhase") * sacc)}


def generate(cfg):
    t = Traits(seed_state(cfg["seed"], cfg["normalize"]), cfg["traits"])
    if cfg.get("palette"):
        base = dict(cfg["palette"])
    else:
        hue = cfg["hue"] if cfg["hue"] is not None else t.number("hue", 0, 360)
        tone = cfg["tone"] if cfg["tone"] is not None else t.value("tone")
        bg, head, eye = ramp(hue, cfg["enforce"], tone)
        base = {"background": to_hex(bg), "head": to_hex(head), "eye": to_hex(eye)}
    layout = make_layout(t)
    expr = cfg["expression"]
    display = apply_pose(layout, pose_of(expr)) if expr else layout
    palette = apply_tint(expr, base) if expr else base
    backdrop = None
    if cfg["backdrop"]:
        backdrop = {"shape": cfg["backdrop"], "path": backdrop_path(cfg["backdrop"]),
                    "fill": palette["background"]}
    model = {"basePalette": base, "palette": palette, "layout": layout, "displayLayout": display,
             "motion": motion_parameters(t), "render": render(display, palette, backdrop)}
    if backdrop:
        model["backdrop"] = backdrop
    model["svg"] = {"body": svg(display["bodyPath"]),
                    "layers": [svg(l["primitives"][0]["path"]["_0"])
                               for l in model["render"]["layers"]
                               if "path" in l["primitives"][0]]}
    return model


# Motion --------------------------------------------------------------------------------------

def curve(x1, y1, x2, y2, p):
    p = min(max(p, 0.0), 1.0)
    if p == 0 or p == 1:
        return p
    B = lambda a, b, s: 3 * s * (1 - s) ** 2 * a + 3 * s * s * (1 - s) * b + s ** 3
    s, lo, hi = p, 0.0, 1.0
    for _ in range(16):
        x = B(x1, x2, s)
        if abs(x - p) < 1e-12:
            break
        if x < p:
            lo = s
        else:
            hi = s
        s = (lo + hi) / 2
    return B(y1, y2, s)


EIO = lambda p: curve(0.42, 0, 0.58, 1, p)
EO = lambda p: curve(0, 0, 0.58, 1, p)
EI = lambda p: curve(0.42, 0, 1, 1, p)
REACT = lambda p: curve(0.23, 1, 0.32, 1, p)
POSEC = lambda p: curve(0.45, 0.05, 0.5, 1, p)

GLANCES = [(0, 0), (0.15, 0), (0.165, 1), (0.31, 1), (0.325, 2), (0.47, 2), (0.485, 3),
           (0.63, 3), (0.645, 4), (0.79, 4), (0.805, 5), (0.985, 5), (1.0, 0)]
LOOKS = [(0, 0, 0, 0, 0, 0), (-0.8, -0.9, 0.0176, 0.008, 0.027, 0.648),
         (1.0, 0.1, 0.022, -0.01, 0.003, 0.09), (-0.15, 0.85, 0.0033, 0.0015, 0.0255, -0.115),
         (0.75, -0.8, 0.0165, -0.0075, 0.024, -0.54), (-1.0, -0.15, 0.022, 0.01, 0.0045, 0.135)]
SHAKE = [(0, 0.62, -0.34), (0.25, -0.7, 0.22), (0.5, 0.38, 0.66), (0.75, -0.44, -0.6),
         (1.0, 0.62, -0.34)]


def frac(x):
    return x - math.floor(x)


def wave(tau, phase, half):
    x = (tau - phase) / half
    k = math.floor(x)
    f = x - k
    return EIO(f if k % 2 == 0 else 1 - f)


def look_values(i, A, m):
    dx, dy, cx, ca, cy, cr = LOOKS[i]
    return [A * dx * m["lookX"], A * dy * m["lookY"],
            1 - A * cx * m["lookXMagnitude"] - A * ca * m["lookX"],
            1 - A * cx * m["lookXMagnitude"] + A * ca * m["lookX"],
            1 - A * cy * m["lookYMagnitude"],
            -A * cr * m["lookX"] * m["lookY"], A * cr * m["lookX"] * m["lookY"]]


def glance(tau, A, m):
    L = max(m["saccadeDurationMilliseconds"], 1)
    f = frac((tau - m["saccadePhaseMilliseconds"]) / L)
    i = next(i for i in range(1, len(GLANCES)) if GLANCES[i][0] >= f)
    (fa, la), (fb, lb) = GLANCES[i - 1], GLANCES[i]
    if la == lb:
        return look_values(la, A, m)
    k = 0 if fa == fb else (f - fa) / (fb - fa)
    va, vb = look_values(la, A, m), look_values(lb, A, m)
    return [a + (b - a) * k for a, b in zip(va, vb)]


def spring(target, initial, v, k, c, dt):
    w, g = math.sqrt(k), c / 2
    D = initial - target
    if g < w and not abs(g - w) < 1e-12:
        wd = math.sqrt(k - g * g)
        return target + math.exp(-g * dt) * (D * math.cos(wd * dt) + ((v + g * D) / wd) * math.sin(wd * dt))
    if abs(g - w) < 1e-12:
        return target + math.exp(-w * dt) * (D + (v + w * D) * dt)
    q = math.sqrt(g * g - k)
    r1, r2 = -g + q, -g - q
    C1 = (v - r2 * D) / (r1 - r2)
    return target + C1 * math.exp(r1 * dt) + (D - C1) * math.exp(r2 * dt)


def sample(t, m, inp):
    r = inp["playbackRate"] if inp["playbackRate"] > 0.000001 else 0.000001
    tau = 1000 * (t / r)
    anim, rm = inp["animation"], inp["reduceMotion"]
    T = 1.0 if inp["isHovered"] else 0.0
    ht = inp.get("hoverTransition")
    if rm or anim == "none":
        A = 0.0
    elif anim == "always":
        A = 1.0
    elif not inp["supportsHover"]:
        A = 0.0
    elif inp.get("amplitudeOverride") is not None:
        A = min(max(inp["amplitudeOverride"], 0.0), 1.0)
    elif not ht:
        A = T
    else:
        p = min(max((t - ht["startedAt"]) / (0.4 * r), 0.0), 1.0)
        A = ht["amplitudeAtStart"] + (T - ht["amplitudeAtStart"]) * EO(p)
    if rm or anim == "none" or not inp["supportsHover"]:
        R = 0.0
    elif not ht:
        R = T
    else:
        d = 0.22 if inp["isHovered"] else 0.16
        p = (t - ht["startedAt"]) / (d * r)
        e = 0.0 if p <= 0 else 1.0 if p >= 1 else REACT(p)
        R = ht["reactionAtStart"] + (T - ht["reactionAtStart"]) * e
    pt_ = inp.get("poseTransition")
    if rm or not pt_:
        P = pose_of(inp["expression"])
    else:
        ident = pt_["to"] == pose_of("idle")
        p = min(max((t - pt_["startedAt"]) / ((0.4 if ident else 0.3) * r), 0.0), 1.0)
        e = EIO(p) if ident else POSEC(p)
        P = {k: pt_["from"][k] + (pt_["to"][k] - pt_["from"][k]) * e for k in POSE_KEYS}
    animated = not rm and (anim == "always" or (anim == "hover" and inp["supportsHover"]))
    rocking = P["rock"] != 0 and not rm and anim != "none"
    breath = bob = 0.0
    shake = [0.0, 0.0]
    g = [0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 0.0]
    blink = 1.0
    gaze = [0.0, 0.0]
    if animated:
        breath = wave(tau, m["breathingPhaseMilliseconds"], 2800)
        bob = wave(tau, m["bobPhaseMilliseconds"], 3400)
        if P["shake"] != 0:
            f = frac(tau / 112)
            i = next(i for i in range(1, len(SHAKE)) if SHAKE[i][0] >= f)
            a, b = SHAKE[i - 1], SHAKE[i]
            k = (f - a[0]) / (b[0] - a[0])
            shake = [(a[1] + (b[1] - a[1]) * k) * P["shake"], (a[2] + (b[2] - a[2]) * k) * P["shake"]]
        g = glance(tau, A, m)
        B = max(m["blinkDurationMilliseconds"], 1)
        f = frac((tau - m["blinkPhaseMilliseconds"]) / B)
        closed = 1 - 0.92 * A
        if f <= 0.972:
            blink = 1.0
        elif f <= 0.986:
            blink = 1 + (closed - 1) * EI((f - 0.972) / 0.014)
        else:
            blink = closed + (1 - closed) * EO((f - 0.986) / 0.014)
        gz = inp.get("gaze")
        if gz:
            tx, ty = gz["target"]["x"], gz["target"]["y"]
            n = math.hypot(tx, ty)
            if gz["maximumOffset"] <= 0:
                tx = ty = 0.0
            elif n > gz["maximumOffset"]:
                tx, ty = tx / n * gz["maximumOffset"], ty / n * gz["maximumOffset"]
            k, c = gz["stiffness"], max(gz["damping"], 0.0)
            if k <= 0:
                gaze = [tx, ty]
            else:
                dt = max(0.0, t - gz["startedAt"])
                gaze = [spring(tx, gz["initial"]["x"], gz["initialVelocity"]["x"], k, c, dt),
                        spring(ty, gz["initial"]["y"], gz["initialVelocity"]["y"], k, c, dt)]
    if rocking:
        f = frac(tau / 900)
        rho = 1 - 2 * EIO(2 * f) if f <= 0.5 else 2 * EIO(2 * f - 1) - 1
    else:
        rho = 1.0
    leans = inp["eyeLeans"]
    l0 = leans[0] if len(leans) > 0 else 0.0
    l1 = leans[1] if len(leans) > 1 else 0.0
    w0 = ((1 - rho) / 2) * P["rock"]
    w1 = (1 - P["rock"]) + ((1 + rho) / 2) * P["rock"]
    baked = inp["poseIsBaked"]
    eyes = []
    for i in range(2):
        if baked:
            off = pt(0.0, P["edy2"] * w0) if i == 0 else pt(0.0, P["edy2"] * (w1 - 1))
            sx = sy = 1.0
            rot = 0.0
        elif i == 0:
            off = pt(-P["edx"], P["edy"] + P["edy2"] * w0)
            sx, sy = P["esx"], P["esy"]
            rot = -P["tilt"] - l0 * P["lock"]
        else:
            off = pt(P["edx"], P["edy"] + P["edy2"] * w1)
            sx, sy = P["esx"] + P["esx2"], P["esy"] + P["esy2"]
            rot = P["tilt"] + P["tilt2"] - l1 * P["lock"]
        eyes.append({"poseOffset": off, "poseScaleX": sx, "poseScaleY": sy,
                     "poseRotationDegrees": rot, "blinkScaleY": blink,
                     "wrapScaleX": g[2 + i], "wrapScaleY": g[4],
                     "wrapRotationDegrees": g[5 + i]})
    return {"amplitude": A, "pose": P,
            "body": {"hoverScale": 1 + 0.04 * R, "hoverOffsetY": -1.5 * R,
                     "breatheScaleX": 1 + 0.022 * A * breath,
                     "breatheScaleY": 1 - 0.018 * A * breath,
                     "bobOffsetY": -1.1 * A * bob,
                     "expressionOffsetY": 0.0 if baked else P["bdy"],
                     "shakeOffset": pt(*shake)},
            "eyes": eyes, "saccadeOffset": pt(g[0], g[1]), "gazeOffset": pt(*gaze),
            "rockPhase": rho}


# The golden file -----------------------------------------------------------------------------

SEEDS = ["tutor", "user-7f3a", "ada@example.com", "Zoë Müller", "学习者", "😀🎓", "", "x" * 300]


def config(seed, shape_unit=None, hue=None, tone=None, backdrop=None, expression=None,
           enforce=True, normalize_seed=True, palette=None):
    traits = {"shape": ("value", shape_unit)} if shape_unit is not None else {}
    return {"seed": seed, "hue": hue, "tone": tone, "backdrop": backdrop,
            "expression": expression, "traits": traits, "enforce": enforce,
            "normalize": normalize_seed, "palette": palette}


def configs():
    out = []
    shapes = [0.1, 0.3, 0.5, 0.65, 0.75, 0.82, 0.9, 0.93, 0.96, 0.99]
    backdrops = [None, "square", "circle", "squircle"]
    for i, seed in enumerate(SEEDS):
        out.append(config(seed))
    for i, u in enumerate(shapes):
        out.append(config(SEEDS[i % len(SEEDS)], shape_unit=u,
                          backdrop=backdrops[i % 4], expression=EXPRESSIONS[i]))
    for j, e in enumerate(EXPRESSIONS[10:]):
        out.append(config(SEEDS[j], expression=e, backdrop=backdrops[(j + 1) % 4]))
    out.append(config("tutor", hue=232))
    out.append(config("tutor", hue=232, expression="mad", backdrop="squircle"))
    out.append(config("tutor", hue=400, tone=0.36, enforce=False))
    out.append(config("  Tutor\n", hue=232, normalize_seed=False, tone=0.95))
    out.append(config("tutor", palette={"background": "#102030", "head": "#abcdef",
                                        "eye": "#zz0000"}, expression="love"))
    return out


def motion_cases(params):
    tr = lambda a, b, s: {"from": pose_of(a), "to": pose_of(b), "startedAt": s}
    base = {"animation": "always", "isHovered": False, "supportsHover": True,
            "reduceMotion": False, "expression": "idle", "eyeLeans": [3.0, -5.0],
            "poseIsBaked": False, "playbackRate": 1.0}
    gaze = {"target": pt(6.0, 8.0), "initial": pt(0.5, -0.25), "initialVelocity": pt(0.0, 0.0),
            "startedAt": 100.0, "maximumOffset": 5.0, "stiffness": 120.0, "damping": 14.0}
    cases = []
    for t in [0.0, 1.234, 2.8, 4.93, 7.1, 100.0, 100.05, 100.3, 812345.6789]:
        cases.append((t, dict(base)))
    for e in EXPRESSIONS:
        cases.append((3.21, dict(base, expression=e)))
    cases.append((100.1, dict(base, gaze=gaze)))
    cases.append((100.1, dict(base, gaze=dict(gaze, damping=40.0))))
    cases.append((100.1, dict(base, gaze=dict(gaze, damping=2 * math.sqrt(120.0)))))
    cases.append((100.15, dict(base, poseTransition=tr("happy", "mad", 100.0), expression="mad")))
    cases.append((100.2, dict(base, poseTransition=tr("thinking", "idle", 100.0))))
    hov = dict(base, animation="hover", isHovered=True,
               hoverTransition={"startedAt": 50.0, "amplitudeAtStart": 0.2, "reactionAtStart": 0.1})
    for t in [50.0, 50.1, 50.22, 50.3, 50.4, 51.0]:
        cases.append((t, dict(hov)))
    cases.append((50.1, dict(hov, isHovered=False)))
    cases.append((50.1, dict(hov, playbackRate=2.0)))
    cases.append((50.1, dict(hov, amplitudeOverride=0.35)))
    cases.append((50.1, dict(hov, supportsHover=False, expression="thinking")))
    cases.append((7.77, dict(base, expression="thinking", poseIsBaked=True)))
    cases.append((7.77, dict(base, expression="scared", reduceMotion=True,
                             poseTransition=tr("idle", "scared", 7.7))))
    cases.append((7.77, dict(base, animation="none", poseTransition=tr("idle", "sad", 7.6))))
    cases.append((9.99, dict(base, expression="wink", eyeLeans=[])))
    return [{"t": t, "input": inp, "state": sample(t, params, inp)} for t, inp in cases]


def main():
    out = {"hashes": [], "units": [], "colors": [], "tinted": [], "avatars": [], "motion": []}
    for seed in SEEDS + ["  Tutor\n", "é", "e\u0301", "😀", "\u0130stanbul", "\u00a0Tab\t"]:
        for norm in (True, False):
            out["hashes"].append({"seed": seed, "normalize": norm, "state": seed_state(seed, norm)})
    for seed in SEEDS[:3]:
        st = seed_state(seed, True)
        for key in ["", "hue", "tone", "shape", "body.r0", "motion.blink", "é"]:
            out["units"].append({"state": st, "key": key, "unit": stream(st, key)})
    for hue in [0, 45, 150, 232, 300, -30, 400]:
        for tone in [0.0, 0.2, 0.36, 0.5, 0.7, 0.9, 0.97, 1.5]:
            for enforce in (True, False):
                bg, head, eye = ramp(hue, enforce, tone)
                out["colors"].append({"hue": hue, "tone": tone, "enforce": enforce,
                                      "ramp": [list(bg), list(head), list(eye)],
                                      "palette": [to_hex(bg), to_hex(head), to_hex(eye)]})
    for head, eye in [("#98dbff", "#061117"), ("#f0e0a0", "#202020"), ("#303040", "#f5f5ff"),
                      ("#000000", "#ffffff"), ("xyz", "#7f7f7f")]:
        for name, tint in TINTS.items():
            out["tinted"].append({"head": head, "eye": eye, "tint": name,
                                  "result": list(tinted(head, eye, tint))})
    for cfg in configs():
        model = generate(cfg)
        cfg_out = dict(cfg)
        cfg_out["traits"] = {k: v[1] for k, v in cfg["traits"].items()}
        out["avatars"].append({"configuration": cfg_out, "model": model})
    params = motion_parameters(Traits(seed_state("tutor", True), {}))
    out["motionParameters"] = params
    out["motion"] = motion_cases(params)
    with open(sys.argv[1], "w") as f:
        json.dump(out, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main()
