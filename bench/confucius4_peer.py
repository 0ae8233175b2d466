#!/usr/bin/env python3
"""The Confucius4 benchmark's peer: the voice's plain-torch reference
(CorvaneTTS/tests/data/confucius4_reference.py) at the benchmark's release sizes, float32 dense
weights on two threads: the W2V-BERT encoder over a 5 s reference (Confucius4SemanticEncoder),
one cached GPT step after 561 positions (Confucius4GPTStep), the uncached pass over 562 positions
(Confucius4GPTFinalPass) and one estimator call at T = 1290 in a batch of two
(Confucius4EstimatorStep). The vocoder is BigVGAN's own benchmark's.

usage: confucius4_peer.py
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "apps", "macos", "CorvaneTTS", "tests", "data"))
import confucius4_reference as ref  # noqa: E402
import torch  # noqa: E402

torch.set_default_dtype(torch.float32)
torch.set_num_threads(2)

ref.DIMS.update(w2v=1024, w2v_heads=16, w2v_layers=17, w2v_ff=4096, w2v_kernel=31,
                gpt=1280, gpt_heads=20, gpt_layers=24, gpt_ff=5120, codes=8192, text_vocab=32000,
                text_width=4096, text_hidden=1280, text_rows=512, code_rows=1024,
                spk_channels=512, spk_se=128, spk_mfa=1536, spk_att=128,
                est=512, est_heads=8, depth=13, wave_layers=8, rotary_rows=4096,
                emb=1024, enc=1024, cond_c=512, cond_out=512, t_hidden=512, t_in=256, g=512,
                mu=512, ffn=2048, skip=512, wave_h=512)


# Float32 draws kept as float32 (the reference rounds to float32 and computes in float64).
def _rand(self, *shape, scale=1.0):
    return torch.randn(*shape, generator=self.gen) * scale


def _put(self, name, value):
    value = value.float()
    self.file[name] = value
    self.ref[name] = value


ref.Store.rand = _rand
ref.Store.put = _put


def timed(f, repeat=1):
    f()
    start = time.perf_counter()
    for _ in range(repeat):
        f()
    return (time.perf_counter() - start) / repeat


def main():
    gen = torch.Generator().manual_seed(1)
    w2v = ref.w2v_store(gen, None, None)
    feats = torch.randn(1, 249, 160)
    print("Confucius4SemanticEncoder  %.3f s" % timed(lambda: ref.w2v_encode(w2v, feats)))
    del w2v

    t2s = ref.t2s_store(gen, None, None)
    D, H, layers = 1280, 20, 24
    cache = [(torch.randn(1, H, 561, D // H), torch.randn(1, H, 561, D // H)) for _ in range(layers)]
    x = ref.embed_code(t2s, 7, 500)

    def step():
        h, _ = ref.gpt_forward(t2s, x, cache)
        return ref.next_logits(t2s, h)
    print("Confucius4GPTStep          %.1f ms" % (1000 * timed(step, 10)))
    seq = torch.randn(1, 562, D) * 0.1
    print("Confucius4GPTFinalPass     %.3f s" % timed(lambda: ref.gpt_forward(t2s, seq)))
    del t2s, cache

    s2a = ref.s2a_store(gen, None, None)
    T = 430 + 860
    xs, mu = torch.randn(2, 80, T), torch.randn(2, T, 512)
    style, prompt = torch.randn(2, 192), torch.randn(2, 80, T)
    tt = torch.tensor([0.5, 0.5])
    print("Confucius4EstimatorStep    %.3f s" % timed(lambda: ref.estimate(s2a, xs, mu, tt, style, prompt)))


if __name__ == "__main__":
    with torch.no_grad():
        main()
