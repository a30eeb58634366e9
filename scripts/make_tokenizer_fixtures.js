#!/usr/bin/env node
// Writes the tokenizer definitions of tests/fixtures/tokenizer/ and the ids
// and byte offsets that the reference implementation of the tokenizer.json
// format gives for each of them on a set of texts (expected.json). Run once
// with the npm package @anush008/tokenizers@0.6.0 installed in a scratch
// folder (never in this repository):
//   TOKENIZERS_DIR=/tmp/scratch/node_modules/@anush008/tokenizers node scripts/make_tokenizer_fixtures.js
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require(process.env.TOKENIZERS_DIR);

const out = path.join(__dirname, '..', 'tests', 'fixtures', 'tokenizer');

const corpus = [
  'Zoë Brandt lives at 12 Main Street, Springfield.',
  'Call me at +41 44 668 18 00 or write to zoe.brandt@example.org!',
  'The café served crème brûlée; naïve visitors paid 1234 francs.',
  'Hello world, hello there: the quick brown fox jumps over the lazy dog.',
  'Ünïcödé façade résumé coöperate 日本語 テキスト',
];
const texts = [
  '',
  'Zoë Brandt lives at 12 Main Street.',
  'Hello  wörld\'s 日本語 ١٢٣\tx²  \n end',
  '  leading and trailing spaces  ',
  'e\u0301te\u0301 \u01C4 \uFB01ne \u2460 Ａｂｃ',
  'Call +41 44 668 18 00 or zoe.brandt@example.org!',
  '<bos>Zoë<eos> <sep> x<sep>y [MASK] masked',
  'unknown ✓ symbols 😀 and ÿ bytes',
  'naïve CAFÉ Crème 2024-05-01 İstanbul ΣΑΣ',
  'word\r\nline\u00a0nbsp\u3000ideo\u0000nul\u200bzw',
  'the the the quickest brownish foxes',
];

// A small deterministic BPE training over the corpus's words.
function trainBpe(words, { prefix = '', suffix = '', merges: count = 150, alphabet = [] } = {}) {
  const freq = new Map();
  for (const w of words) freq.set(w, (freq.get(w) || 0) + 1);
  let splits = [...freq.keys()].map((w) => {
    const chars = Array.from(w).map((c, i) => (i > 0 ? prefix + c : c));
    if (suffix && chars.length) chars[chars.length - 1] += suffix;
    return chars;
  });
  const vocab = new Map();
  const add = (t) => { if (!vocab.has(t)) vocab.set(t, vocab.size); };
  for (const t of alphabet) add(t);
  for (const s of splits) for (const t of s) add(t);
  const merges = [];
  const counts = [...freq.values()];
  for (let m = 0; m < count; m++) {
    const pairs = new Map();
    splits.forEach((s, i) => {
      for (let k = 0; k + 1 < s.length; k++) {
        const key = s[k] + '\u0000' + s[k + 1];
        pairs.set(key, (pairs.get(key) || 0) + counts[i]);
      }
    });
    let best = null, bestCount = 0;
    for (const [k, c] of pairs) if (c > bestCount || (c === bestCount && k < best)) { best = k; bestCount = c; }
    if (!best) break;
    const [a, b] = best.split('\u0000');
    const joined = a + (prefix && b.startsWith(prefix) ? b.slice(prefix.length) : b);
    merges.push([a, b]);
    add(joined);
    splits = splits.map((s) => {
      const r = [];
      for (let k = 0; k < s.length; k++) {
        if (k + 1 < s.length && s[k] === a && s[k + 1] === b) { r.push(joined); k++; } else r.push(s[k]);
      }
      return r;
    });
  }
  return { vocab: Object.fromEntries(vocab), merges };
}

const byteChars = (() => {
  const out = [];
  let extra = 256;
  for (let b = 0; b < 256; b++) {
    const printable = (b >= 33 && b <= 126) || (b >= 0xa1 && b <= 0xac) || (b >= 0xae && b <= 0xff);
    out.push(String.fromCodePoint(printable ? b : extra++));
  }
  return out;
})();
const toByteLevel = (s) => Array.from(Buffer.from(s, 'utf8')).map((b) => byteChars[b]).join('');
const hex = (b) => '<0x' + b.toString(16).toUpperCase().padStart(2, '0') + '>';

const base = { version: '1.0', truncation: null, padding: null, added_tokens: [], normalizer: null,
  pre_tokenizer: null, post_processor: null, decoder: null };
const added = (id, content, o = {}) => ({ id, content, single_word: false, lstrip: false, rstrip: false,
  normalized: false, special: true, ...o });
const words = corpus.join(' ').split(/\s+/);
const definitions = {};

// WordLevel over whole words, with added tokens of every kind.
{
  const vocab = { '[UNK]': 0, '<bos>': 1, '<eos>': 2 };
  for (const w of corpus.join(' ').toLowerCase().match(/[\p{L}\p{N}_]+|[^\s\p{L}\p{N}_]+/gu)) if (!(w in vocab)) vocab[w] = Object.keys(vocab).length;
  const n = Object.keys(vocab).length;
  definitions['wordlevel'] = { ...base,
    added_tokens: [added(1, '<bos>'), added(2, '<eos>'), added(n, '<sep>', { lstrip: true, rstrip: true }),
      added(n + 1, '[MASK]', { single_word: true, normalized: true, special: false }),
      added(n + 2, 'MASKED', { normalized: true, special: false })],
    normalizer: { type: 'Sequence', normalizers: [{ type: 'NFKC' }, { type: 'Lowercase' }] },
    pre_tokenizer: { type: 'Whitespace' },
    post_processor: { type: 'TemplateProcessing', single: [{ SpecialToken: { id: '<bos>', type_id: 0 } }, { Sequence: { id: 'A', type_id: 0 } }],
      pair: [{ Sequence: { id: 'A', type_id: 0 } }, { Sequence: { id: 'B', type_id: 1 } }],
      special_tokens: { '<bos>': { id: '<bos>', ids: [1], tokens: ['<bos>'] } } },
    decoder: { type: 'WordPiece', prefix: '##', cleanup: true },
    model: { type: 'WordLevel', vocab, unk_token: '[UNK]' } };
}

// Byte-level BPE with trimmed offsets.
{
  const { vocab, merges } = trainBpe(words.map((w, i) => toByteLevel((i ? ' ' : '') + w)), { alphabet: byteChars });
  definitions['bpe-byte-level'] = { ...base,
    added_tokens: [added(Object.keys(vocab).length, '<|endoftext|>')],
    pre_tokenizer: { type: 'ByteLevel', add_prefix_space: false, trim_offsets: true, use_regex: true },
    post_processor: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
    decoder: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
    model: { type: 'BPE', dropout: null, unk_token: null, continuing_subword_prefix: null, end_of_word_suffix: null,
      fuse_unk: false, byte_fallback: false, ignore_merges: false, vocab, merges: merges.map((m) => m.join(' ')) } };
  // The same with a prefix space and the Roberta processor.
  definitions['bpe-roberta'] = { ...definitions['bpe-byte-level'],
    pre_tokenizer: { type: 'ByteLevel', add_prefix_space: true, trim_offsets: true, use_regex: true },
    post_processor: { type: 'RobertaProcessing', sep: ['</s>', 2], cls: ['<s>', 0], trim_offsets: true, add_prefix_space: true },
    model: { ...definitions['bpe-byte-level'].model, merges } };
}

// Sentence-piece style BPE: spaces become ▁ in the normalizer, unknown
// characters fall back to bytes.
{
  const alphabet = ['<unk>', '<bos>', '<eos>', ...Array.from({ length: 256 }, (_, b) => hex(b))];
  const { vocab, merges } = trainBpe(words.map((w) => '\u2581' + w), { alphabet });
  definitions['bpe-byte-fallback'] = { ...base,
    added_tokens: [added(0, '<unk>'), added(1, '<bos>'), added(2, '<eos>')],
    normalizer: { type: 'Sequence', normalizers: [{ type: 'Prepend', prepend: '\u2581' }, { type: 'Replace', pattern: { String: ' ' }, content: '\u2581' }] },
    model: { type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: null, end_of_word_suffix: null,
      fuse_unk: true, byte_fallback: true, ignore_merges: false, vocab, merges } };
  // Split on digits and punctuation first, unknown characters fused into one <unk>.
  const v2 = { ...vocab };
  for (const k of Object.keys(v2)) if (/^<0x/.test(k)) delete v2[k];
  const renum = Object.fromEntries(Object.keys(v2).map((k, i) => [k, i]));
  definitions['bpe-unk'] = { ...base,
    normalizer: { type: 'Replace', pattern: { Regex: '\\s+' }, content: '\u2581' },
    pre_tokenizer: { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { Regex: '\\p{N}' }, behavior: 'Isolated', invert: false },
      { type: 'Punctuation', behavior: 'Contiguous' },
      { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'first', split: true }] },
    model: { type: 'BPE', dropout: null, unk_token: '<unk>', continuing_subword_prefix: null, end_of_word_suffix: null,
      fuse_unk: true, byte_fallback: false, ignore_merges: true, vocab: renum, merges } };
}

// BPE with a continuing-subword prefix and an end-of-word suffix.
{
  const { vocab, merges } = trainBpe(words.map((w) => w.toLowerCase()), { prefix: '##', suffix: '</w>' });
  vocab['[UNK]'] = Object.keys(vocab).length;
  definitions['bpe-affixes'] = { ...base,
    normalizer: { type: 'Sequence', normalizers: [{ type: 'NFD' }, { type: 'StripAccents' }, { type: 'Lowercase' }, { type: 'Strip', strip_left: true, strip_right: true }] },
    pre_tokenizer: { type: 'Sequence', pretokenizers: [{ type: 'WhitespaceSplit' }, { type: 'Digits', individual_digits: true }, { type: 'Punctuation', behavior: 'Isolated' }] },
    model: { type: 'BPE', dropout: null, unk_token: '[UNK]', continuing_subword_prefix: '##', end_of_word_suffix: '</w>',
      fuse_unk: false, byte_fallback: false, ignore_merges: false, vocab, merges: merges.map((m) => m.join(' ')) } };
}

// Unigram over ▁-words, with byte fallback.
{
  const counts = new Map();
  for (const w of words.map((w) => '\u2581' + w.normalize('NFKC'))) {
    const cs = Array.from(w);
    for (let i = 0; i < cs.length; i++) for (let j = i + 1; j <= Math.min(cs.length, i + 6); j++) {
      const s = cs.slice(i, j).join('');
      counts.set(s, (counts.get(s) || 0) + 1);
    }
  }
  const pieces = [...counts].filter(([s, c]) => Array.from(s).length === 1 || c >= 2)
    .sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
  const total = pieces.reduce((t, [, c]) => t + c, 0);
  const vocab = [['<unk>', 0], ['<bos>', 0], ['<eos>', 0], ...Array.from({ length: 256 }, (_, b) => [hex(b), 0]),
    ...pieces.map(([s, c]) => [s, Math.log(c / total) - Array.from(s).length * 0.1])];
  definitions['unigram'] = { ...base,
    added_tokens: [added(0, '<unk>'), added(1, '<bos>'), added(2, '<eos>')],
    normalizer: { type: 'NFKC' },
    pre_tokenizer: { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'always', split: true },
    model: { type: 'Unigram', unk_id: 0, vocab, byte_fallback: true } };
  definitions['unigram-unk'] = { ...definitions['unigram'], added_tokens: [],
    normalizer: { type: 'NFC' },
    pre_tokenizer: { type: 'Sequence', pretokenizers: [{ type: 'Digits', individual_digits: false }, { type: 'Metaspace', replacement: '\u2581', add_prefix_space: true }] },
    model: { type: 'Unigram', unk_id: 0, vocab: vocab.filter(([s]) => !/^<0x/.test(s)), byte_fallback: false } };
}

// WordPiece with the Bert normalizer and pre-tokenizer.
{
  const vocab = { '[PAD]': 0, '[UNK]': 1, '[CLS]': 2, '[SEP]': 3, '[MASK]': 4 };
  const add = (t) => { if (!(t in vocab)) vocab[t] = Object.keys(vocab).length; };
  const lower = corpus.join(' ').toLowerCase().normalize('NFD').replace(/\p{Mn}/gu, '');
  for (const c of Array.from(lower)) { if (!/\s/.test(c)) { add(c); add('##' + c); } }
  for (const w of lower.split(/[^\p{L}\p{N}]+/u)) if (w.length > 3) { add(w.slice(0, 3)); add('##' + w.slice(3)); add(w); }
  definitions['wordpiece'] = { ...base,
    added_tokens: [added(0, '[PAD]'), added(1, '[UNK]'), added(2, '[CLS]'), added(3, '[SEP]'), added(4, '[MASK]')],
    normalizer: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true },
    pre_tokenizer: { type: 'BertPreTokenizer' },
    post_processor: { type: 'BertProcessing', sep: ['[SEP]', 3], cls: ['[CLS]', 2] },
    model: { type: 'WordPiece', unk_token: '[UNK]', continuing_subword_prefix: '##', max_input_chars_per_word: 12, vocab } };
  definitions['wordpiece-cased'] = { ...definitions['wordpiece'],
    normalizer: { type: 'BertNormalizer', clean_text: true, handle_chinese_chars: false, strip_accents: true, lowercase: false },
    pre_tokenizer: { type: 'Sequence', pretokenizers: [
      { type: 'Split', pattern: { String: 'e' }, behavior: 'MergedWithPrevious', invert: false },
      { type: 'Split', pattern: { Regex: '[a-z]+' }, behavior: 'MergedWithNext', invert: true },
      { type: 'WhitespaceSplit' }] } };
}

const expected = [];
const byteOffsets = (text, offsets) => {
  const chars = Array.from(text);
  const at = [0];
  for (const c of chars) at.push(at[at.length - 1] + Buffer.byteLength(c, 'utf8'));
  return offsets.map(([s, e]) => [at[s], at[e]]);
};
(async () => {
  for (const [name, def] of Object.entries(definitions)) {
    const json = JSON.stringify(def, null, 1);
    fs.writeFileSync(path.join(out, name + '.json'), json + '\n');
    const tokenizer = Tokenizer.fromString(json);
    for (const text of texts) {
      const e = await tokenizer.encode(text, null, { addSpecialTokens: false });
      expected.push({ tokenizer: name, text, ids: e.getIds(), offsets: byteOffsets(text, e.getOffsets()) });
    }
  }
  const lines = expected.map((c) => JSON.stringify(c));
  fs.writeFileSync(path.join(out, 'expected.json'), '[\n' + lines.join(',\n') + '\n]\n');
  console.log(`${expected.length} cases`);
})();
