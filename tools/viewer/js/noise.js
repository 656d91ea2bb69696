// Noise_XX_25519_ChaChaPoly_BLAKE2s: cipher state, symmetric state and the XX handshake state for
// both roles, over @noble primitives (X25519, ChaCha20-Poly1305, BLAKE2s, HKDF over HMAC-BLAKE2s).
//
// A failed read leaves the handshake state exactly as it was before the call; a nonce advances only
// after a successful encryption or decryption and never wraps. Nonces are BigInt (64-bit).

import { x25519 } from '@noble/curves/ed25519.js';
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { blake2s } from '@noble/hashes/blake2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { concat, utf8 } from './bytes.js';

export const PROTOCOL_NAME = 'Noise_XX_25519_ChaChaPoly_BLAKE2s';
export const DHLEN = 32;
export const HASHLEN = 32;
export const TAGLEN = 16;
export const MAX_MESSAGE = 65535;
// 2^64 - 1 is reserved: no message is ever encrypted under it.
export const MAX_NONCE = (1n << 64n) - 1n;

export class NoiseError extends Error {}

const EMPTY = new Uint8Array(0);

function nonceBytes(n) {
  const out = new Uint8Array(12);
  new DataView(out.buffer).setBigUint64(4, n, true);
  return out;
}

export function generateKeyPair(privateKey) {
  const priv = privateKey ? Uint8Array.from(privateKey) : x25519.utils.randomSecretKey();
  if (priv.length !== DHLEN) throw new NoiseError('private key length');
  return { privateKey: priv, publicKey: x25519.getPublicKey(priv) };
}

function dh(keyPair, publicKey) {
  try {
    return x25519.getSharedSecret(keyPair.privateKey, publicKey);
  } catch {
    // A low-order public key gives an all-zero secret, which the library refuses.
    throw new NoiseError('key agreement failed');
  }
}

function hkdf2(chainingKey, ikm) {
  const out = hkdf(blake2s, ikm, chainingKey, EMPTY, 2 * HASHLEN);
  return [out.slice(0, HASHLEN), out.slice(HASHLEN)];
}

export class CipherState {
  constructor(key = null, n = 0n) {
    this.k = key;
    this.n = n;
  }

  hasKey() {
    return this.k !== null;
  }

  clone() {
    return new CipherState(this.k, this.n);
  }

  // Explicit-nonce forms, used by the record layer: the counter is the caller's.
  encryptAt(n, ad, plaintext) {
    if (this.k === null) throw new NoiseError('no key');
    if (n >= MAX_NONCE || n < 0n) throw new NoiseError('nonce exhausted');
    if (plaintext.length > MAX_MESSAGE - TAGLEN) throw new NoiseError('message too long');
    return chacha20poly1305(this.k, nonceBytes(n), ad).encrypt(plaintext);
  }

  // null when the ciphertext does not open.
  decryptAt(n, ad, ciphertext) {
    if (this.k === null || n >= MAX_NONCE || n < 0n || ciphertext.length < TAGLEN) return null;
    try {
      return chacha20poly1305(this.k, nonceBytes(n), ad).decrypt(ciphertext);
    } catch {
      return null;
    }
  }

  encryptWithAd(ad, plaintext) {
    if (this.k === null) return Uint8Array.from(plaintext);
    const out = this.encryptAt(this.n, ad, plaintext);
    this.n += 1n;
    return out;
  }

  decryptWithAd(ad, ciphertext) {
    if (this.k === null) return Uint8Array.from(ciphertext);
    const out = this.decryptAt(this.n, ad, ciphertext);
    if (out === null) throw new NoiseError('decryption failed');
    this.n += 1n;
    return out;
  }
}

export class SymmetricState {
  constructor(protocolName = PROTOCOL_NAME) {
    const name = utf8(protocolName);
    if (name.length <= HASHLEN) {
      this.h = new Uint8Array(HASHLEN);
      this.h.set(name);
    } else {
      this.h = blake2s(name);
    }
    this.ck = Uint8Array.from(this.h);
    this.cs = new CipherState();
  }

  clone() {
    const copy = Object.create(SymmetricState.prototype);
    copy.h = this.h;
    copy.ck = this.ck;
    copy.cs = this.cs.clone();
    return copy;
  }

  mixKey(ikm) {
    const [ck, key] = hkdf2(this.ck, ikm);
    this.ck = ck;
    this.cs = new CipherState(key);
  }

  mixHash(data) {
    this.h = blake2s(concat(this.h, data));
  }

  encryptAndHash(plaintext) {
    const ciphertext = this.cs.encryptWithAd(this.h, plaintext);
    this.mixHash(ciphertext);
    return ciphertext;
  }

  decryptAndHash(ciphertext) {
    const plaintext = this.cs.decryptWithAd(this.h, ciphertext);
    this.mixHash(ciphertext);
    return plaintext;
  }

  split() {
    const [k1, k2] = hkdf2(this.ck, EMPTY);
    return [new CipherState(k1), new CipherState(k2)];
  }
}

// XX: -> e; <- e, ee, s, es; -> s, se
const XX = [['e'], ['e', 'ee', 's', 'es'], ['s', 'se']];

export class HandshakeState {
  // role: 'initiator' or 'responder'; localStatic: {privateKey, publicKey}; prologue: bytes.
  // ephemeral (tests only): the private key of the ephemeral pair this side will generate.
  constructor({ role, localStatic, prologue = EMPTY, ephemeral = null }) {
    if (role !== 'initiator' && role !== 'responder') throw new NoiseError('role');
    this.role = role;
    this.s = generateKeyPair(localStatic.privateKey);
    this.e = null;
    this.rs = null;
    this.re = null;
    this.fixedEphemeral = ephemeral;
    this.ss = new SymmetricState();
    this.ss.mixHash(prologue);
    this.index = 0;
  }

  get messageIndex() {
    return this.index;
  }

  isFinished() {
    return this.index === XX.length;
  }

  handshakeHash() {
    return this.ss.h;
  }

  #myTurn() {
    return (this.index % 2 === 0) === (this.role === 'initiator');
  }

  #dhToken(token) {
    const initiator = this.role === 'initiator';
    switch (token) {
      case 'ee':
        return dh(this.e, this.re);
      case 'es':
        return initiator ? dh(this.e, this.rs) : dh(this.s, this.re);
      case 'se':
        return initiator ? dh(this.s, this.re) : dh(this.e, this.rs);
      default:
        throw new NoiseError('token');
    }
  }

  writeMessage(payload = EMPTY) {
    if (this.isFinished() || !this.#myTurn()) throw new NoiseError('out of turn');
    const snapshot = this.#snapshot();
    try {
      const parts = [];
      for (const token of XX[this.index]) {
        if (token === 'e') {
          this.e = generateKeyPair(this.fixedEphemeral);
          parts.push(this.e.publicKey);
          this.ss.mixHash(this.e.publicKey);
        } else if (token === 's') {
          parts.push(this.ss.encryptAndHash(this.s.publicKey));
        } else {
          this.ss.mixKey(this.#dhToken(token));
        }
      }
      parts.push(this.ss.encryptAndHash(payload));
      const message = concat(...parts);
      if (message.length > MAX_MESSAGE) throw new NoiseError('message too long');
      this.index += 1;
      return message;
    } catch (error) {
      this.#restore(snapshot);
      throw error;
    }
  }

  // Returns the payload; throws NoiseError and leaves the state untouched on any refusal.
  readMessage(message) {
    if (this.isFinished() || this.#myTurn()) throw new NoiseError('out of turn');
    if (message.length > MAX_MESSAGE) throw new NoiseError('message too long');
    const snapshot = this.#snapshot();
    try {
      let at = 0;
      const take = (n) => {
        if (message.length - at < n) throw new NoiseError('message too short');
        const out = message.subarray(at, at + n);
        at += n;
        return out;
      };
      for (const token of XX[this.index]) {
        if (token === 'e') {
          this.re = Uint8Array.from(take(DHLEN));
          this.ss.mixHash(this.re);
        } else if (token === 's') {
          const n = this.ss.cs.hasKey() ? DHLEN + TAGLEN : DHLEN;
          this.rs = this.ss.decryptAndHash(take(n));
        } else {
          this.ss.mixKey(this.#dhToken(token));
        }
      }
      const payload = this.ss.decryptAndHash(message.subarray(at));
      this.index += 1;
      return payload;
    } catch (error) {
      this.#restore(snapshot);
      throw error instanceof NoiseError ? error : new NoiseError(String(error));
    }
  }

  // The transport of a finished handshake: the initiator sends with the first cipher of the split
  // and receives with the second; the responder the other way round.
  split() {
    if (!this.isFinished()) throw new NoiseError('handshake not finished');
    const [c1, c2] = this.ss.split();
    const initiator = this.role === 'initiator';
    return {
      role: this.role,
      send: initiator ? c1 : c2,
      receive: initiator ? c2 : c1,
      handshakeHash: Uint8Array.from(this.ss.h),
      remoteStatic: this.rs,
    };
  }

  #snapshot() {
    return { ss: this.ss.clone(), e: this.e, re: this.re, rs: this.rs, index: this.index };
  }

  #restore(s) {
    this.ss = s.ss;
    this.e = s.e;
    this.re = s.re;
    this.rs = s.rs;
    this.index = s.index;
  }
}
