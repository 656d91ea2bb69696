// The session's secure channel, controller side: the session context bound into the handshake, the
// handshake as the controller runs it (initiator), the verification code, and the record layer
// (explicit decimal counters, replay window, chunked application messages, trust confirmations).
//
// Every refusal throws a PeerError carrying the channel's error code. A refused record leaves
// nothing behind: its counter is not recorded and no state changes other than the purge of partial
// messages 5 seconds old.

import { sha256 } from '@noble/hashes/sha2.js';
import { HandshakeState, NoiseError, MAX_NONCE, TAGLEN } from './noise.js';
import {
  base64Decode,
  base64Encode,
  concat,
  equalBytes,
  fromUtf8,
  parseUuid,
  toHex,
  utf8,
  uuidText,
  uuidV4Bytes,
} from './bytes.js';

export const PROLOGUE_LABEL = utf8('zelvo-peer-noise-v1\0');
export const MAX_HANDSHAKE_MESSAGE = 256;
export const MAX_DATA_TEXT = 66000;
export const MAX_COUNTER_TEXT = 20;
export const CHUNK_HEADER = 22;
export const MAX_CHUNK_DATA = 49152;
export const MAX_RECORD_PLAINTEXT = CHUNK_HEADER + MAX_CHUNK_DATA;
export const MIN_RECORD_CIPHERTEXT = 2 + TAGLEN;
export const MAX_RECORD_CIPHERTEXT = MAX_RECORD_PLAINTEXT + TAGLEN;
export const MAX_MESSAGE = 2 * 1024 * 1024;
export const MAX_CHUNKS = 43;
export const REPLAY_WINDOW = 4096n;
export const MAX_PARTIAL_MESSAGES = 64;
export const MAX_PARTIAL_BYTES = 8 * 1024 * 1024;
export const PARTIAL_LIFETIME_MS = 5000;
export const MAX_SEQUENCE = 2 ** 53 - 1;
export const CONFIRMATION = Uint8Array.of(0x01, 0x00);
const FORMAT = 0x01;
const MESSAGE_CHUNK = 0x01;
const EMPTY = new Uint8Array(0);

export class PeerError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

const refuse = (code) => {
  throw new PeerError(code);
};

// Session identifiers are UUID texts only.
export function decodeSessionIdentifier(text) {
  return parseUuid(text) ?? refuse('peer_context_invalid');
}

// A UUID in any notation, or 64 hex digits standing for the UUID of their first 32.
export function decodeDeviceIdentifier(text) {
  const uuid = parseUuid(text);
  if (uuid) return uuid;
  if (typeof text === 'string' && /^[0-9a-fA-F]{64}$/.test(text)) return parseUuid(text.slice(0, 32));
  return refuse('peer_context_invalid');
}

// The context of a grant. The grant's host device must be the host the viewer asked for.
export function makeSessionContext(sessionId, grantHostDevice, controllerDevice, askedHostDevice) {
  const context = {
    sessionId: decodeSessionIdentifier(sessionId),
    hostDevice: decodeDeviceIdentifier(grantHostDevice),
    controllerDevice: decodeDeviceIdentifier(controllerDevice),
  };
  if (!equalBytes(context.hostDevice, decodeDeviceIdentifier(askedHostDevice))) {
    refuse('peer_context_invalid');
  }
  const zero = (id) => id.every((b) => b === 0);
  if (
    zero(context.sessionId) ||
    zero(context.hostDevice) ||
    zero(context.controllerDevice) ||
    equalBytes(context.hostDevice, context.controllerDevice)
  ) {
    refuse('peer_authentication_failed');
  }
  return context;
}

// label, session, host device, controller device, kind + 1 (the session channel, kind 0): 69 bytes.
export function makePrologue(context) {
  return concat(PROLOGUE_LABEL, context.sessionId, context.hostDevice, context.controllerDevice,
    Uint8Array.of(1));
}

const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

// The first 80 bits of the handshake hash, big-endian, as sixteen 5-bit symbols.
export function verificationCode(handshakeHash) {
  let out = '';
  let bits = 0;
  let held = 0;
  for (let i = 0; i < 10; i++) {
    bits = ((bits << 8) | handshakeHash[i]) & 0xffff;
    held += 8;
    while (held >= 5) {
      held -= 5;
      out += CODE_ALPHABET[(bits >> held) & 31];
    }
  }
  return out;
}

// A device identifier that stays the same for one key: a version-4 UUID made from the first 16
// bytes of the SHA-256 of the public key.
export function deviceIdOf(publicKey) {
  const id = sha256(publicKey).slice(0, 16);
  id[6] = (id[6] & 0x0f) | 0x40;
  id[8] = (id[8] & 0x3f) | 0x80;
  return uuidText(id);
}

// The canonical decimal text of a counter below 2^64 - 1; null for anything else, so that one
// record cannot be replayed under a second spelling of its counter.
export function parseCounter(text) {
  if (typeof text !== 'string' || !/^(0|[1-9][0-9]{0,19})$/.test(text)) return null;
  const value = BigInt(text);
  return value < MAX_NONCE ? value : null;
}

// JSON text with object keys in ascending order, as every message object of the channel is written.
export function sortedJson(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).filter((k) => value[k] !== undefined).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

export function recordPayload(counter, ciphertext) {
  return { counter, data: base64Encode(ciphertext), type: 'secure_record' };
}

function handshakePayload(step, message) {
  return { data: base64Encode(message), step, type: 'secure_handshake' };
}

// The "data" of a handshake or record payload: a string of at most 66000 characters of base64.
function payloadData(payload) {
  const data = payload?.data;
  if (typeof data !== 'string' || data.length > MAX_DATA_TEXT) refuse('peer_record_invalid');
  return base64Decode(data) ?? refuse('peer_record_invalid');
}

const saturatingWindow = (c) => (c > MAX_NONCE - REPLAY_WINDOW ? MAX_NONCE : c + REPLAY_WINDOW);

export class SecureChannel {
  // transport: {send, receive, handshakeHash, remoteStatic} of a finished handshake.
  // now: a monotonic clock in milliseconds.
  constructor(transport, now = () => performance.now()) {
    this.send = transport.send;
    this.receive = transport.receive;
    this.handshakeHash = transport.handshakeHash;
    this.remoteStatic = transport.remoteStatic;
    this.verificationCode = verificationCode(transport.handshakeHash);
    this.now = now;
    this.sendCounter = 0n;
    this.anyAccepted = false;
    this.highest = 0n;
    this.accepted = new Uint8Array(Number(REPLAY_WINDOW));  // by counter mod 4096
    this.partials = new Map();  // hex message identifier -> {slots, count, filled, created, total}
    this.partialBytes = 0;
    this.localConfirmed = false;
    this.peerConfirmed = false;
    this.sendSequence = 0;
  }

  get verified() {
    return this.localConfirmed && this.peerConfirmed;
  }

  isTrusted(keys) {
    return keys.some((k) => equalBytes(k, this.remoteStatic));
  }

  // Our confirmation of the peer: its key must be trusted; seals 01 00 once.
  confirmPeer(trusted) {
    if (!trusted) refuse('peer_controller_not_trusted');
    if (this.localConfirmed) refuse('peer_record_invalid');
    const record = this.sealRecord(CONFIRMATION);
    this.localConfirmed = true;
    return record;
  }

  sealRecord(plaintext) {
    const n = this.sendCounter;
    if (n >= MAX_NONCE) refuse('peer_limit_exceeded');
    let ciphertext;
    try {
      ciphertext = this.send.encryptAt(n, EMPTY, plaintext);
    } catch {
      refuse('peer_authentication_failed');
    }
    this.sendCounter = n + 1n;
    return { counter: n.toString(), ciphertext };
  }

  // The record payload objects that carry one application message, in chunk order.
  sealMessage(sessionId, payload) {
    if (!this.verified) refuse('peer_verification_required');
    if (this.sendSequence >= MAX_SEQUENCE) refuse('peer_limit_exceeded');
    const sequence = this.sendSequence + 1;
    const text = `{"sessionId":${JSON.stringify(sessionId)},"sequence":${sequence},"payload":${sortedJson(payload)}}`;
    const records = this.sealMessageBytes(utf8(text));
    this.sendSequence = sequence;
    return records;
  }

  sealMessageBytes(message) {
    if (!this.verified) refuse('peer_verification_required');
    if (message.length === 0 || message.length > MAX_MESSAGE) refuse('peer_limit_exceeded');
    const count = Math.ceil(message.length / MAX_CHUNK_DATA);
    // Every chunk needs a counter below 2^64 - 1: check them all so a message is never cut short.
    if (MAX_NONCE - this.sendCounter < BigInt(count)) refuse('peer_limit_exceeded');
    const header = new Uint8Array(CHUNK_HEADER);
    header[0] = FORMAT;
    header[1] = MESSAGE_CHUNK;
    header.set(uuidV4Bytes(), 2);
    header[20] = count >> 8;
    header[21] = count & 0xff;
    const records = [];
    for (let index = 0; index < count; index++) {
      header[18] = index >> 8;
      header[19] = index & 0xff;
      const data = message.subarray(index * MAX_CHUNK_DATA, (index + 1) * MAX_CHUNK_DATA);
      const { counter, ciphertext } = this.sealRecord(concat(header, data));
      records.push(recordPayload(counter, ciphertext));
    }
    return records;
  }

  #checkReplay(counter) {
    if (!this.anyAccepted || counter > this.highest) return;
    if (saturatingWindow(counter) <= this.highest) refuse('peer_record_replayed');
    if (this.accepted[Number(counter % REPLAY_WINDOW)]) refuse('peer_record_replayed');
  }

  #accept(counter) {
    if (!this.anyAccepted) {
      this.anyAccepted = true;
      this.highest = counter;
      this.accepted.fill(0);
    } else if (counter > this.highest) {
      // The slots the window moves past held counters that now fall below it.
      if (counter - this.highest >= REPLAY_WINDOW) {
        this.accepted.fill(0);
      } else {
        for (let g = this.highest + 1n; g < counter; g++) this.accepted[Number(g % REPLAY_WINDOW)] = 0;
      }
      this.highest = counter;
    }
    this.accepted[Number(counter % REPLAY_WINDOW)] = 1;
  }

  #purge() {
    const now = this.now();
    this.partialBytes = 0;
    for (const [id, entry] of this.partials) {
      if (now - entry.created >= PARTIAL_LIFETIME_MS) this.partials.delete(id);
      else this.partialBytes += entry.total;
    }
  }

  // Checks, decrypts and files one record. Returns the complete application message bytes when
  // this record completed one, null otherwise (a confirmation, or a chunk of an unfinished one).
  openRecord(counterText, ciphertext) {
    const counter = parseCounter(counterText);
    if (counter === null) refuse('peer_record_invalid');
    if (ciphertext.length < MIN_RECORD_CIPHERTEXT || ciphertext.length > MAX_RECORD_CIPHERTEXT) {
      refuse('peer_record_invalid');
    }
    this.#checkReplay(counter);
    const plaintext = this.receive.decryptAt(counter, EMPTY, ciphertext);
    if (plaintext === null) refuse('peer_authentication_failed');
    if (plaintext.length === 2 && plaintext[0] === CONFIRMATION[0] && plaintext[1] === CONFIRMATION[1]) {
      this.peerConfirmed = true;
      this.#accept(counter);
      return null;
    }
    if (!this.verified) refuse('peer_verification_required');
    if (plaintext.length < CHUNK_HEADER + 1 || plaintext[0] !== FORMAT || plaintext[1] !== MESSAGE_CHUNK) {
      refuse('peer_record_invalid');
    }
    const index = (plaintext[18] << 8) | plaintext[19];
    const count = (plaintext[20] << 8) | plaintext[21];
    const data = plaintext.subarray(CHUNK_HEADER);
    if (count > MAX_CHUNKS || index >= count) refuse('peer_limit_exceeded');
    if (data.length !== MAX_CHUNK_DATA && index + 1 < count) refuse('peer_limit_exceeded');

    this.#purge();
    const id = toHex(plaintext.subarray(2, 18));
    let entry = this.partials.get(id);
    if (entry === undefined) {
      if (this.partials.size >= MAX_PARTIAL_MESSAGES) refuse('peer_limit_exceeded');
    } else {
      if (entry.count !== count) refuse('peer_record_invalid');
      if (entry.slots[index] !== undefined) refuse('peer_record_invalid');
    }
    const entryTotal = entry ? entry.total : 0;
    if (entryTotal + data.length > MAX_MESSAGE || this.partialBytes + data.length > MAX_PARTIAL_BYTES) {
      refuse('peer_limit_exceeded');
    }
    // Every check has passed: from here on the record is accepted.
    this.#accept(counter);
    if (count === 1) return data;
    if (entry === undefined) {
      entry = { slots: new Array(count), count, filled: 0, created: this.now(), total: 0 };
      this.partials.set(id, entry);
    }
    entry.slots[index] = data;
    entry.filled += 1;
    entry.total += data.length;
    this.partialBytes += data.length;
    if (entry.filled < entry.count) return null;
    this.partials.delete(id);
    this.partialBytes -= entry.total;
    return concat(...entry.slots);
  }
}

// Reads a complete application message. A message whose "sequence" is in range but not above the
// last one is stale and dropped (null) before anything else in it is looked at. Otherwise it must
// carry the session's "sessionId", a "sequence" from 1 to 2^53 - 1 and a "payload".
// state.lastSequence advances.
export function readApplicationMessage(bytes, sessionId, state) {
  let message;
  try {
    message = JSON.parse(fromUtf8(bytes));
  } catch {
    refuse('peer_record_invalid');
  }
  const isObject = message !== null && typeof message === 'object' && !Array.isArray(message);
  const sequence = isObject ? message.sequence : undefined;
  const inRange = Number.isInteger(sequence) && sequence >= 1 && sequence <= MAX_SEQUENCE;
  if (inRange && sequence <= state.lastSequence) return null;
  if (!isObject || message.sessionId !== sessionId) refuse('peer_context_invalid');
  if (!inRange || !('payload' in message)) refuse('peer_record_invalid');
  state.lastSequence = sequence;
  return message.payload;
}

// The controller's side of one session's channel: writes handshake message 1, reads the host's
// message 2 and answers with message 3 and its confirmation of the host, then opens the host's
// records.
export class ControllerChannel {
  constructor(localStatic, context, { now, ephemeral } = {}) {
    this.context = context;
    this.now = now ?? (() => performance.now());
    this.handshake = new HandshakeState({
      role: 'initiator',
      localStatic,
      prologue: makePrologue(context),
      ephemeral,
    });
    this.transport = null;
    this.first = null;
  }

  // The step-1 payload; the same object every time, so that a repeat is byte-identical.
  firstMessage() {
    if (this.first === null) this.first = handshakePayload(1, this.handshake.writeMessage());
    return this.first;
  }

  // Reads the host's step-2 payload. isTrustedHost(publicKey) decides whether the host's static
  // key is acceptable. Returns the step-3 payload and our confirmation record, in sending order.
  answer(payload, isTrustedHost) {
    if (payload?.type !== 'secure_handshake' || payload.step !== 2 || this.transport !== null) {
      refuse('peer_record_invalid');
    }
    const message = payloadData(payload);
    if (message.length === 0 || message.length > MAX_HANDSHAKE_MESSAGE) refuse('peer_limit_exceeded');
    let read;
    try {
      read = this.handshake.readMessage(message);
    } catch (error) {
      if (error instanceof NoiseError) refuse('peer_authentication_failed');
      throw error;
    }
    if (read.length !== 0) refuse('peer_record_invalid');
    const third = this.handshake.writeMessage();
    const transport = new SecureChannel(this.handshake.split(), this.now);
    if (!transport.remoteStatic || transport.remoteStatic.length !== 32) refuse('peer_authentication_failed');
    const confirmation = transport.confirmPeer(isTrustedHost(transport.remoteStatic));
    this.transport = transport;
    return [handshakePayload(3, third), recordPayload(confirmation.counter, confirmation.ciphertext)];
  }

  // A record payload from the host: the complete application message bytes, or null.
  receive(payload) {
    if (payload?.type !== 'secure_record') refuse('peer_record_invalid');
    if (typeof payload.counter !== 'string' || payload.counter.length > MAX_COUNTER_TEXT) {
      refuse('peer_record_invalid');
    }
    const ciphertext = payloadData(payload);
    if (this.transport === null) refuse('peer_verification_required');
    return this.transport.openRecord(payload.counter, ciphertext);
  }
}
