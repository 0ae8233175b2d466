#!/usr/bin/env python3
"""Writes a small byte-level BPE tokenizer and the ids a reference encoder gives for sample texts.

The reference is written from the file format alone: bytes become GPT-2's printable stand-in
characters, the GPT-2 split is coded by hand from its pattern, and merges are applied the classic
way (the pair of lowest rank everywhere in the word, left to right, until none applies).

Outputs, in this folder:
  bpe/tokenizer.json, bpe/tokenizer_config.json  a 300-entry tokenizer (256 byte symbols, 40
                                                 merges, 4 added tokens)
  bpe_cases.json                                 per variant of the pre-tokenizer and merges
                                                 format: texts and their expected ids; and chat
                                                 prompts as python3-jinja2 renders them, encoded;
                                                 each post-processor's ids with and without its
                                                 special tokens; single-word added tokens' ids
  ../../../fuzz/seeds/bpe_tokenizer/*.json       each variant's tokenizer.json, one with NFC and
                                                 a Unicode Split pattern, and one with a template
                                                 post-processor and single-word tokens: seeds of
                                                 the reader's fuzz target

Run from this folder: python3 make_bpe_tokenizer.py
"""
import copy
import json
import os
import re
import unicodedata

import make_chat_templates

CORPUS = [
    "the speech is in English. transcribe the speech into a written format",
    "hello world, hello there! the theme of the thesis",
    "can you transcribe the speech? Speaker 1: hello [T:45] world [T:82]",
]
NUM_MERGES = 40
ADDED = [
    {"content": "<|audio|>", "special": False},
    {"content": "<|end_of_text|>", "special": True},
    {"content": "<|start_of_role|>", "special": True},
    {"content": "<|end_of_role|>", "special": True, "rstrip": True},
]


def byte_alphabet():
    """Byte -> stand-in character: printable Latin-1 bytes stand for themselves, the others take
    U+0100 onwards in byte order."""
    printable = set(range(ord("!"), ord("~") + 1)) | set(range(0xA1, 0xAD)) | set(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


BYTES = byte_alphabet()
UNBYTES = {c: b for b, c in BYTES.items()}


def is_letter(c):
    return unicodedata.category(c).startswith("L")


def is_number(c):
    return unicodedata.category(c).startswith("N")


def is_word_char(c):
    return is_letter(c) or is_number(c)


def gpt2_split(text):
    """The GPT-2 pattern 's|'t|'re|'ve|'m|'ll|'d| ?L+| ?N+| ?[^sLN]+|s+(?!S)|s+, by hand."""
    out, i, n = [], 0, len(text)
    while i < n:
        matched = None
        for c in ("'s", "'t", "'re", "'ve", "'m", "'ll", "'d"):
            if text.startswith(c, i):
                matched = c
                break
        if matched is None:
            j = i + 1 if text[i] == " " and i + 1 < n else i
            for klass in (is_letter, is_number, lambda ch: not ch.isspace() and not is_letter(ch) and not is_number(ch)):
                k = j
                while k < n and klass(text[k]):
                    k += 1
                if k > j:
                    matched = text[i:k]
                    break
        if matched is None and text[i].isspace():
            k = i
            while k < n and text[k].isspace():
                k += 1
            # \s+(?!\S): give back the last blank when a non-blank follows, if one remains.
            if k < n and k - i >= 2:
                k -= 1
            matched = text[i:k]
        out.append(matched)
        i += len(matched)
    return out


def to_stand_ins(piece):
    return "".join(BYTES[b] for b in piece.encode("utf-8"))


def bpe(word, ranks):
    symbols = list(word)
    while len(symbols) > 1:
        pairs = {(symbols[i], symbols[i + 1]) for i in range(len(symbols) - 1)}
        best = min(pairs, key=lambda p: ranks.get(p, float("inf")))
        if best not in ranks:
            break
        merged, i = [], 0
        while i < len(symbols):
            if i + 1 < len(symbols) and (symbols[i], symbols[i + 1]) == best:
                merged.append(symbols[i] + symbols[i + 1])
                i += 2
            else:
                merged.append(symbols[i])
                i += 1
        symbols = merged
    return symbols


def train(vocab):
    words = {}
    for line in CORPUS:
        for piece in gpt2_split(line):
            w = tuple(to_stand_ins(piece))
            words[w] = words.get(w, 0) + 1
    merges = []
    for _ in range(NUM_MERGES):
        counts = {}
        for w, f in words.items():
            for a, b in zip(w, w[1:]):
                counts[(a, b)] = counts.get((a, b), 0) + f
        # Most frequent, ties by the pair's text, so the run is reproducible.
        best = max(sorted(counts), key=lambda p: counts[p])
        merges.append(best)
        vocab[best[0] + best[1]] = len(vocab)
        new_words = {}
        for w, f in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new_words[tuple(out)] = new_words.get(tuple(out), 0) + f
        words = new_words
    return merges


# Split pattern of the Sequence variant: numbers of up to three digits, words with one leading
# space, blank runs, other runs (ASCII classes, read the same by Python and ICU).
SPLIT_PATTERN = r"[0-9]{1,3}| ?[A-Za-z]+|\s+|[^\sA-Za-z0-9]+"


UNICODE_SPLIT_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
                         r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")


class Reference:
    def __init__(self, data):
        self.vocab = data["model"]["vocab"]
        merges = data["model"]["merges"]
        pairs = [tuple(m.split(" ", 1)) if isinstance(m, str) else tuple(m) for m in merges]
        self.ranks = {p: r for r, p in enumerate(pairs)}
        self.added = sorted(data["added_tokens"], key=lambda t: -len(t["content"]))
        self.pre = data["pre_tokenizer"]
        self.post = data.get("post_processor")

    def pre_tokenize(self, text, pre=None):
        pre = self.pre if pre is None else pre
        if pre["type"] == "Sequence":
            pieces = [text]
            for p in pre["pretokenizers"]:
                pieces = [q for piece in pieces for q in self.pre_tokenize(piece, p)]
            return pieces
        if pre["type"] == "Split":
            out, at = [], 0
            for m in re.finditer(pre["pattern"]["Regex"], text):
                if m.start() > at:
                    out.append(text[at:m.start()])
                out.append(m.group(0))
                at = m.end()
            if at < len(text):
                out.append(text[at:])
            return [p for p in out if p]
        assert pre["type"] == "ByteLevel"
        if pre["add_prefix_space"] and not text.startswith(" "):
            text = " " + text
        pieces = gpt2_split(text) if pre["use_regex"] else [text]
        return [to_stand_ins(p) for p in pieces if p]

    def encode_text(self, text):
        # Nothing between two added tokens gets no prefix space either.
        if not text:
            return []
        ids = []
        for piece in self.pre_tokenize(text):
            ids += [self.vocab[s] for s in bpe(piece, self.ranks)]
        return ids

    @staticmethod
    def stands_alone(text, start, stop):
        """No letter or number touches text[start:stop] on either side."""
        return ((start == 0 or not is_word_char(text[start - 1]))
                and (stop == len(text) or not is_word_char(text[stop])))

    def matches(self, token, text, i):
        if not text.startswith(token["content"], i):
            return False
        return not token.get("single_word") or self.stands_alone(text, i, i + len(token["content"]))

    def encode(self, text, add_special=False):
        ids = self.encode_plain(text)
        if not add_special or not self.post or self.post["type"] != "TemplateProcessing":
            return ids
        out = []
        for piece in self.post["single"]:
            if "Sequence" in piece:
                out += ids
            else:
                out += self.post["special_tokens"][piece["SpecialToken"]["id"]]["ids"]
        return out

    def encode_plain(self, text):
        ids, start, i = [], 0, 0
        while i < len(text):
            hit = next((t for t in self.added if self.matches(t, text, i)), None)
            if hit is None:
                i += 1
                continue
            end = i
            if hit.get("lstrip"):
                while end > start and text[end - 1] in " \t\n\r":
                    end -= 1
            ids += self.encode_text(text[start:end])
            ids.append(hit["id"])
            i += len(hit["content"])
            if hit.get("rstrip"):
                while i < len(text) and text[i] in " \t\n\r":
                    i += 1
            start = i
        return ids + self.encode_text(text[start:])

    def decode(self, ids, skip_special):
        by_id = {t["id"]: t for t in self.added}
        inverse = {i: t for t, i in self.vocab.items()}
        text = ""
        for i in ids:
            if i in by_id:
                if by_id[i]["special"] and skip_special:
                    continue
                text += by_id[i]["content"]
            else:
                text += inverse[i]
        raw = bytearray()
        for c in text:
            if c in UNBYTES:
                raw.append(UNBYTES[c])
            else:
                raw += c.encode("utf-8")
        return raw.decode("utf-8", errors="replace")


TEXTS = [
    "hello world",
    "the speech is in English. transcribe the speech into a written format",
    "  leading and trailing blanks  \n\nnew lines\ttabs",
    "Speaker 1: hello [T:45] world [T:82] 12345 numbers",
    "it's they're we've I'm you'll he'd",
    "Übersetze: ça va? 日本語 and emoji 😀!",
    "<|start_of_role|>user<|end_of_role|>  <|audio|><|audio|>can you transcribe the speech?<|end_of_text|>",
    "<|audio|>",
    "",
]


# The post-processors read: none, the byte-level one (adds nothing), and a template that frames
# the text with one special token before it and two after it.
POST_PROCESSORS = {
    "none": None,
    "byte level": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False,
                   "use_regex": True},
    "template": {
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<|end_of_text|>", "type_id": 0}},
                   {"Sequence": {"id": "A", "type_id": 0}},
                   {"SpecialToken": {"id": "role", "type_id": 0}}],
        "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
        "special_tokens": {
            "<|end_of_text|>": {"id": "<|end_of_text|>", "ids": [297], "tokens": ["<|end_of_text|>"]},
            "role": {"id": "role", "ids": [298, 299],
                     "tokens": ["<|start_of_role|>", "<|end_of_role|>"]}}},
}
POST_TEXTS = ["hello world", "", "<|audio|>", "<|start_of_role|>user<|end_of_role|> hi"]

# Added on top of the fixture's own for the single-word cases: "ing" only as a word of its own,
# "in" anywhere (so "ing" inside a word leaves "in" to match). The fixture's "<|audio|>" is made
# single-word with lstrip there too.
SINGLE_WORD_ADDED = [
    {"id": 300, "content": "ing", "special": False, "lstrip": False, "rstrip": False,
     "normalized": False, "single_word": True},
    {"id": 301, "content": "in", "special": False, "lstrip": False, "rstrip": False,
     "normalized": False, "single_word": False},
]
SINGLE_WORD_TEXTS = [
    "ing",
    "sing along",
    "tokenizing ing, ing_ (ing)",
    "1ing ing2 \u65e5\u672cing ing\u00e9 ing\u65e5",
    "x<|audio|>y <|audio|> a  <|audio|><|audio|>",
    "<|audio|>ing",
]


def main():
    os.makedirs("bpe", exist_ok=True)
    vocab = {BYTES[b]: b for b in range(256)}
    merges = train(vocab)
    added = []
    for t in ADDED:
        entry = {"id": len(vocab) + len(added), "content": t["content"], "special": t["special"],
                 "lstrip": False, "rstrip": t.get("rstrip", False), "normalized": False,
                 "single_word": False}
        added.append(entry)
    assert len(vocab) + len(added) == 300
    data = {
        "version": "1.0",
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                    "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "fuse_unk": False,
                  "byte_fallback": False, "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }
    config = {"tokenizer_class": "GPT2Tokenizer", "eos_token": "<|end_of_text|>",
              "bos_token": {"content": "<|end_of_text|>", "special": True}}
    with open("bpe/tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(data, f, ensure_ascii=False, indent=1)
        f.write("\n")
    with open("bpe/tokenizer_config.json", "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=1)
        f.write("\n")

    variants = {}
    variants["byte level"] = {}
    variants["byte level with prefix space"] = {
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                          "use_regex": True}}
    variants["split then byte level"] = {
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": SPLIT_PATTERN}, "behavior": "Isolated",
             "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
             "use_regex": False}]}}
    variants["merges as pairs"] = {"merges": [[a, b] for a, b in merges]}
    cases = []
    seeds = os.path.join("..", "..", "..", "fuzz", "seeds", "bpe_tokenizer")
    os.makedirs(seeds, exist_ok=True)
    for number, (name, change) in enumerate(variants.items()):
        d = copy.deepcopy(data)
        if "pre_tokenizer" in change:
            d["pre_tokenizer"] = change["pre_tokenizer"]
        if "merges" in change:
            d["model"]["merges"] = change["merges"]
        with open(os.path.join(seeds, "%d.json" % number), "w", encoding="utf-8") as f:
            json.dump(d, f, ensure_ascii=False)
        ref = Reference(d)
        rows = []
        for text in TEXTS:
            ids = ref.encode(text)
            rows.append({"text": text, "ids": ids, "decoded": ref.decode(ids, False),
                         "decoded_skipping_special": ref.decode(ids, True)})
        cases.append({"variant": name, "pre_tokenizer": d["pre_tokenizer"],
                      "merges": d["model"]["merges"], "rows": rows})
    # A seed only (the reference here reads ASCII patterns): the form written for folders that
    # ship vocab.json and merges.txt, with NFC, a Split on Unicode classes with look-ahead, and
    # an added token that strips blanks on its left.
    d = copy.deepcopy(data)
    d["normalizer"] = {"type": "NFC"}
    d["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": UNICODE_SPLIT_PATTERN}, "behavior": "Isolated",
         "invert": False},
        {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]}
    d["added_tokens"][0]["lstrip"] = True
    with open(os.path.join(seeds, "%d.json" % len(variants)), "w", encoding="utf-8") as f:
        json.dump(d, f, ensure_ascii=False)
    ref = Reference(data)
    chats = []
    for messages in (make_chat_templates.AUDIO, make_chat_templates.CHAT):
        for generation_prompt in (True, False):
            text = make_chat_templates.ENV.from_string(make_chat_templates.GRANITE).render(
                messages=messages, add_generation_prompt=generation_prompt,
                bos_token="<|end_of_text|>", eos_token="<|end_of_text|>")
            chats.append({"messages": messages, "add_generation_prompt": generation_prompt,
                          "ids": ref.encode(text)})
    post_cases = []
    for name, post in POST_PROCESSORS.items():
        d = copy.deepcopy(data)
        d["post_processor"] = post
        ref = Reference(d)
        post_cases.append({"name": name, "post_processor": post,
                           "rows": [{"text": t, "ids": ref.encode(t),
                                     "ids_with_special": ref.encode(t, add_special=True)}
                                    for t in POST_TEXTS]})
    d = copy.deepcopy(data)
    d["post_processor"] = POST_PROCESSORS["template"]
    d["added_tokens"] = d["added_tokens"] + SINGLE_WORD_ADDED
    d["added_tokens"][0]["single_word"] = True
    d["added_tokens"][0]["lstrip"] = True
    with open(os.path.join(seeds, "%d.json" % (len(variants) + 1)), "w", encoding="utf-8") as f:
        json.dump(d, f, ensure_ascii=False)
    ref = Reference(d)
    single_word = {"added_tokens": d["added_tokens"],
                   "rows": [{"text": t, "ids": ref.encode(t)} for t in SINGLE_WORD_TEXTS]}
    out = {"variants": cases, "chat_template": make_chat_templates.GRANITE, "chats": chats,
           "post_processors": post_cases, "single_word": single_word}
    with open("bpe_cases.json", "w", encoding="utf-8") as f:
        json.dump(out, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
