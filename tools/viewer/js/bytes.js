// Byte helpers shared by the channel and the page: hex, strict base64, UTF-8, UUIDs.

const HEX = '0123456789abcdef';

export function toHex(bytes) {
  let out = '';
  for (const b of bytes) out += HEX[b >> 4] + HEX[b & 15];
  return out;
}

// Hex of even length, either case; null for anything else.
export function fromHex(text) {
  if (typeof text !== 'string' || text.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(text)) return null;
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
}

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const B64_VALUE = new Int16Array(256).fill(-1);
for (let i = 0; i < 64; i++) B64_VALUE[B64.charCodeAt(i)] = i;

export function base64Encode(bytes) {
  let out = '';
  const chunk = 0x6000;  // a multiple of 3, so chunks join without padding in between
  for (let i = 0; i < bytes.length; i += chunk) {
    out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + chunk)));
  }
  return out;
}

// Standard alphabet, canonical padding, zero trailing bits; null for anything else, so that one
// ciphertext has exactly one spelling.
export function base64Decode(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  const n = text.length;
  const pad = n === 0 ? 0 : text[n - 1] !== '=' ? 0 : text[n - 2] !== '=' ? 1 : 2;
  const out = new Uint8Array((n / 4) * 3 - pad);
  let o = 0;
  for (let i = 0; i < n; i += 4) {
    const last = i + 4 === n;
    const a = B64_VALUE[text.charCodeAt(i)];
    const b = B64_VALUE[text.charCodeAt(i + 1)];
    const c = last && pad === 2 ? 0 : B64_VALUE[text.charCodeAt(i + 2)];
    const d = last && pad >= 1 ? 0 : B64_VALUE[text.charCodeAt(i + 3)];
    if ((a | b | c | d) < 0) return null;
    if (last && pad === 2 && (b & 15) !== 0) return null;
    if (last && pad === 1 && (c & 3) !== 0) return null;
    out[o++] = (a << 2) | (b >> 4);
    if (o < out.length) out[o++] = ((b & 15) << 4) | (c >> 2);
    if (o < out.length) out[o++] = ((c & 3) << 6) | d;
  }
  return out;
}

export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function equalBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

export function wipe(bytes) {
  if (bytes) bytes.fill(0);
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });
export const utf8 = (text) => encoder.encode(text);
export const fromUtf8 = (bytes) => decoder.decode(bytes);

export function randomBytes(n) {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

// A version-4 UUID's 16 bytes, from the system random generator.
export function uuidV4Bytes() {
  const b = randomBytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return b;
}

export function uuidText(bytes) {
  const h = toHex(bytes);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// A UUID in any of its text notations (32 hex digits, hyphenated, braced, "urn:uuid:"), as its 16
// bytes in textual order; null otherwise.
export function parseUuid(text) {
  if (typeof text !== 'string') return null;
  let t = text;
  if (t.length === 45 && t.startsWith('urn:uuid:')) t = t.slice(9);
  else if (t.length === 38 && t[0] === '{' && t[37] === '}') t = t.slice(1, 37);
  if (t.length === 36) {
    if (t[8] !== '-' || t[13] !== '-' || t[18] !== '-' || t[23] !== '-') return null;
    t = t.slice(0, 8) + t.slice(9, 13) + t.slice(14, 18) + t.slice(19, 23) + t.slice(24);
  }
  if (t.length !== 32 || !/^[0-9a-fA-F]{32}$/.test(t)) return null;
  return fromHex(t);
}
