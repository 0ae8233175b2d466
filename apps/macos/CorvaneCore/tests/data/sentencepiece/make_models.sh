#!/usr/bin/env bash
# Trains the small SentencePiece models the tokenizer tests compare against, and records what
# Debian's spm_encode makes of texts.txt with each. Run once from this folder; the outputs are
# checked in so the tests need no SentencePiece install.
#
# Identity normalization and kept whitespace make spm_encode see the text exactly as our
# tokenizer does (spaces become U+2581, one in front), so the two are comparable.
set -euo pipefail
cd "$(dirname "$0")"

common=(--input=corpus.txt --normalization_rule_name=identity --remove_extra_whitespaces=false
        --character_coverage=0.98 --num_threads=1 --random_seed=7 --minloglevel=2)

train() {  # name, model type, byte fallback, vocab size
  /usr/bin/spm_train "${common[@]}" --model_prefix="$1" --model_type="$2" --byte_fallback="$3" \
    --vocab_size="$4" --hard_vocab_limit=false
  rm -f "$1.vocab"
  /usr/bin/spm_encode --model="$1.model" --output_format=id < texts.txt > "$1.expected"
}

train unigram unigram false 300
train unigram_bytes unigram true 450
train bpe bpe false 300
train bpe_bytes bpe true 450
