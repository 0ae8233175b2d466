#!/usr/bin/env python3
"""Writes a small Llama-style BPE tokenizer ("▁" word markers, byte fallback) and the ids and
texts a reference gives for sample texts.

The reference is written from the file format alone: added tokens are cut out of the raw text
first; each remaining section is normalized (Prepend "▁", Replace " " -> "▁") or pre-tokenized
(Metaspace: blanks to "▁", a prefix by the prepend scheme, a split before each "▁"); words merge
the classic way; a symbol outside the vocabulary becomes its bytes' "<0xNN>" pieces, or the
unknown token (consecutive ones fused into one with fuse_unk). Decoding runs the decoder steps
over the list of token texts in order.

Outputs, in this folder:
  llama_bpe/tokenizer.json   3 added tokens, 256 byte pieces, characters and merges (300 ids)
  llama_bpe_cases.json       per variant: texts, their ids, with the post-processor's "<s>",
                             and their decodings with and without special tokens; id lists that
                             decode through byte fallback
  ../../../fuzz/seeds/bpe_tokenizer/6.json, 7.json   the normalizer and Metaspace variants

Run from this folder: python3 make_llama_bpe_tokenizer.py
"""
import copy
import json
import os

from make_bpe_tokenizer import bpe

MARK = "\u2581"
CHARS = [MARK] + list("ehlowrdatsinHW,!.") + ["\u00e9"]
CORPUS = [
    "hello world, hello there! the theme is the world",
    "Hello World. this is a test; héllo wé",
    "the dish is on the table and the sand is wet",
]
SPECIALS = ["<unk>", "<s>", "</s>"]


def words_of(line):
    """Training words: split before each marker, as Metaspace with split does."""
    text = MARK + line.replace(" ", MARK)
    out, cur = [], ""
    for c in text:
        if c == MARK and cur:
            out.append(cur)
            cur = ""
        cur += c
    if cur:
        out.append(cur)
    return out


def train(vocab, count):
    words = {}
    for line in CORPUS:
        for w in words_of(line):
            symbols = tuple(c for c in w if c in vocab)
            words[symbols] = words.get(symbols, 0) + 1
    merges = []
    while len(merges) < count:
        counts = {}
        for w, f in words.items():
            for a, b in zip(w, w[1:]):
                counts[(a, b)] = counts.get((a, b), 0) + f
        best = max(sorted(counts), key=lambda p: counts[p])
        merges.append(best)
        vocab[best[0] + best[1]] = len(vocab)
        new = {}
        for w, f in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new[tuple(out)] = new.get(tuple(out), 0) + f
        words = new
    return merges


def split_before(text, mark):
    out, cur = [], ""
    for c in text:
        if c == mark and cur:
            out.append(cur)
            cur = ""
        cur += c
    if cur:
        out.append(cur)
    return out


class Reference:
    def __init__(self, data):
        model = data["model"]
        self.vocab = model["vocab"]
        self.inverse = {i: t for t, i in self.vocab.items()}
        self.ranks = {tuple(m.split(" ", 1)): r for r, m in enumerate(model["merges"])}
        self.byte_fallback = model["byte_fallback"]
        self.fuse_unk = model["fuse_unk"]
        self.unk = self.vocab.get(model["unk_token"])
        self.added = sorted(data["added_tokens"], key=lambda t: -len(t["content"]))
        self.normalizer = data["normalizer"]
        self.pre = data["pre_tokenizer"]
        self.decoder = data["decoder"]
        self.post = data["post_processor"]

    def normalize(self, text, n=None):
        n = self.normalizer if n is None else n
        if n is None:
            return text
        if n["type"] == "Sequence":
            for m in n["normalizers"]:
                text = self.normalize(text, m)
            return text
        if n["type"] == "Prepend":
            return n["prepend"] + text if text else text
        assert n["type"] == "Replace"
        return text.replace(n["pattern"]["String"], n["content"])

    def pre_tokenize(self, text, first):
        p = self.pre
        if p is None:
            return [text]
        assert p["type"] == "Metaspace"
        mark = p["replacement"]
        text = text.replace(" ", mark)
        scheme = p["prepend_scheme"]
        if (scheme == "always" or (scheme == "first" and first)) and not text.startswith(mark):
            text = mark + text
        return split_before(text, mark) if p["split"] else [text]

    def encode_word(self, word):
        ids, last_unknown = [], False
        for s in bpe(word, self.ranks):
            if s in self.vocab:
                ids.append(self.vocab[s])
                last_unknown = False
            elif self.byte_fallback:
                ids += [self.vocab["<0x%02X>" % b] for b in s.encode("utf-8")]
                last_unknown = False
            else:
                if not (self.fuse_unk and last_unknown):
                    ids.append(self.unk)
                last_unknown = True
        return ids

    def encode_section(self, text, first):
        if not text:
            return []
        ids = []
        for w in self.pre_tokenize(self.normalize(text), first):
            if w:
                ids += self.encode_word(w)
        return ids

    def encode(self, text):
        ids, start, i = [], 0, 0
        while i < len(text):
            hit = next((t for t in self.added if text.startswith(t["content"], i)), None)
            if hit is None:
                i += 1
                continue
            ids += self.encode_section(text[start:i], start == 0)
            ids.append(hit["id"])
            i += len(hit["content"])
            start = i
        return ids + self.encode_section(text[start:], start == 0)

    def with_special(self, ids):
        out = []
        for piece in self.post["single"]:
            if "Sequence" in piece:
                out += ids
            else:
                out += self.post["special_tokens"][piece["SpecialToken"]["id"]]["ids"]
        return out

    def run_decoder(self, d, tokens):
        t = d["type"]
        if t == "Sequence":
            for e in d["decoders"]:
                tokens = self.run_decoder(e, tokens)
            return tokens
        if t == "Replace":
            return [x.replace(d["pattern"]["String"], d["content"]) for x in tokens]
        if t == "Fuse":
            return ["".join(tokens)]
        if t == "Strip":
            out = []
            for x in tokens:
                for _ in range(d["start"]):
                    if x.startswith(d["content"]):
                        x = x[len(d["content"]):]
                for _ in range(d["stop"]):
                    if x.endswith(d["content"]):
                        x = x[:-len(d["content"])]
                out.append(x)
            return out
        if t == "Metaspace":
            out = [x.replace(d["replacement"], " ") for x in tokens]
            if out and d["prepend_scheme"] != "never" and out[0].startswith(" "):
                out[0] = out[0][1:]
            return out
        assert t == "ByteFallback"
        out, run = [], bytearray()

        def flush():
            if not run:
                return
            try:
                out.append(run.decode("utf-8"))
            except UnicodeDecodeError:
                out.extend(["\ufffd"] * len(run))
            run.clear()

        for x in tokens:
            if len(x) == 6 and x.startswith("<0x") and x.endswith(">"):
                run.append(int(x[3:5], 16))
            else:
                flush()
                out.append(x)
        flush()
        return out

    def decode(self, ids, skip_special):
        by_id = {t["id"]: t for t in self.added}
        tokens = []
        for i in ids:
            if i in by_id:
                if by_id[i]["special"] and skip_special:
                    continue
                tokens.append(by_id[i]["content"])
            else:
                tokens.append(self.inverse[i])
        return "".join(self.run_decoder(self.decoder, tokens))


TEXTS = [
    "hello world",
    "Hello, World! the theme is the world.",
    " leading space",
    "two  spaces and a trailing one ",
    "héllo wörld 日本 😀",
    "<s>hello world</s>",
    "hello <s> world</s>",
    "</s>",
    "<unk>",
    "",
    " ",
]
# Byte-piece ids decoded: a whole character, a cut-short one, bytes between pieces.
DECODE_IDS = [
    [3 + 0xE6, 3 + 0x97, 3 + 0xA5],
    [3 + 0xE6, 3 + 0x97],
    [1, 3 + 0x41, 3 + 0xC3, 3 + 0xB6, 2],
]
PROMPT = "You are a helpful assistant. 请用英文朗读接下来的文字:hello world"

DECODER = {"type": "Sequence", "decoders": [
    {"type": "Replace", "pattern": {"String": MARK}, "content": " "},
    {"type": "ByteFallback"},
    {"type": "Fuse"},
    {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}


def main():
    vocab = {t: i for i, t in enumerate(SPECIALS)}
    for b in range(256):
        vocab["<0x%02X>" % b] = len(vocab)
    for c in CHARS:
        vocab[c] = len(vocab)
    merges = train(vocab, 300 - len(vocab))
    assert len(vocab) == 300
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, t in enumerate(SPECIALS)]
    data = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": MARK},
            {"type": "Replace", "pattern": {"String": " "}, "content": MARK}]},
        "pre_tokenizer": None,
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "<s>", "type_id": 1}},
                     {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [1], "tokens": ["<s>"]}}},
        "decoder": DECODER,
        "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>",
                  "continuing_subword_prefix": None, "end_of_word_suffix": None,
                  "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }
    os.makedirs("llama_bpe", exist_ok=True)
    with open("llama_bpe/tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, indent=1)
        f.write("\n")

    variants = {"normalizer": {}}
    for scheme in ("first", "always", "never"):
        for split in (True, False):
            variants["metaspace %s%s" % (scheme, "" if split else " unsplit")] = {
                "normalizer": None,
                "pre_tokenizer": {"type": "Metaspace", "replacement": MARK,
                                  "prepend_scheme": scheme, "split": split},
                "decoder": {"type": "Sequence", "decoders": [
                    {"type": "Metaspace", "replacement": MARK, "prepend_scheme": scheme,
                     "split": split},
                    {"type": "ByteFallback"}, {"type": "Fuse"}]}}
    variants["unknowns fused"] = {"byte_fallback": False}
    cases = []
    for name, change in variants.items():
        d = copy.deepcopy(data)
        for key in ("normalizer", "pre_tokenizer", "decoder"):
            if key in change:
                d[key] = change[key]
        if "byte_fallback" in change:
            d["model"]["byte_fallback"] = change["byte_fallback"]
        ref = Reference(d)
        rows = []
        for text in TEXTS:
            ids = ref.encode(text)
            rows.append({"text": text, "ids": ids, "ids_with_special": ref.with_special(ids),
                         "decoded": ref.decode(ids, False),
                         "decoded_skipping_special": ref.decode(ids, True)})
        decodes = [{"ids": ids, "decoded": ref.decode(ids, False),
                    "decoded_skipping_special": ref.decode(ids, True)} for ids in DECODE_IDS]
        cases.append({"variant": name, "normalizer": d["normalizer"],
                      "pre_tokenizer": d["pre_tokenizer"], "decoder": d["decoder"],
                      "byte_fallback": d["model"]["byte_fallback"], "rows": rows,
                      "decodes": decodes})
        if name in ("normalizer", "metaspace first"):
            seeds = os.path.join("..", "..", "..", "fuzz", "seeds", "bpe_tokenizer")
            with open(os.path.join(seeds, "%d.json" % (6 + len(cases) // 2)), "w",
                      encoding="utf-8") as f:
                json.dump(d, f, ensure_ascii=False)
    ref = Reference(data)
    out = {"variants": cases,
           "prompt": {"text": PROMPT, "ids_with_bos": [1] + ref.encode(PROMPT)}}
    with open("llama_bpe_cases.json", "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
