// The record layer between the controller channel and a host side: confirmations, application
// messages, and the refusal of tampered, replayed, stale and malformed records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base64Decode, base64Encode, fromUtf8, toHex } from '../js/bytes.js';
import {
  ControllerChannel,
  MAX_CHUNK_DATA,
  PeerError,
  decodeDeviceIdentifier,
  makePrologue,
  makeSessionContext,
  parseCounter,
  readApplicationMessage,
  recordPayload,
} from '../js/peer.js';
import { TestHost, makeClock, sessionIds, verifiedPair } from './pair.js';

const code = (c) => (e) => e instanceof PeerError && e.code === c;

// A host record of `plaintext` sealed under `counter`.
function hostRecord(host, plaintext, counter) {
  if (counter !== undefined) host.channel.sendCounter = counter;
  const { counter: text, ciphertext } = host.channel.sealRecord(plaintext);
  return recordPayload(text, ciphertext);
}

function chunk(id, index, count, data) {
  const header = new Uint8Array(22);
  header.set([1, 1]);
  header.set(id, 2);
  header.set([index >> 8, index & 255, count >> 8, count & 255], 18);
  const out = new Uint8Array(22 + data.length);
  out.set(header);
  out.set(data, 22);
  return out;
}

test('a verified pair agrees on the code and carries application messages both ways', () => {
  const { controller, host, ids } = verifiedPair();
  assert.ok(controller.transport.verified && host.channel.verified);
  assert.match(controller.transport.verificationCode, /^[A-HJ-NP-Z2-9]{16}$/);
  assert.equal(controller.transport.verificationCode, host.channel.verificationCode);
  // The controller's confirmation was its first record, and so was the host's.
  assert.equal(host.channel.highest, 0n);

  const state = { lastSequence: 0 };
  const [record] = host.channel.sealMessage(ids.sessionId, { type: 'pong', nonce: '0011223344556677' });
  const payload = readApplicationMessage(controller.receive(record), ids.sessionId, state);
  assert.deepEqual(payload, { nonce: '0011223344556677', type: 'pong' });

  const sent = controller.transport.sealMessage(ids.sessionId, { type: 'ping', nonce: 'ff00ff00ff00ff00' });
  const text = fromUtf8(host.open(sent[0]));
  assert.equal(text, `{"sessionId":"${ids.sessionId}","sequence":1,"payload":{"nonce":"ff00ff00ff00ff00","type":"ping"}}`);
});

test('the application message rules', () => {
  const { ids } = verifiedPair();
  const bytes = (o) => new TextEncoder().encode(JSON.stringify(o));
  const state = { lastSequence: 5 };
  assert.equal(readApplicationMessage(bytes({ sessionId: ids.sessionId, sequence: 5, payload: {} }), ids.sessionId, state), null);
  assert.equal(readApplicationMessage(bytes({ sequence: 3 }), ids.sessionId, state), null, 'stale first');
  const cases = [
    [{ sessionId: ids.sessionId, sequence: 0, payload: {} }, 'peer_record_invalid'],
    [{ sessionId: ids.sessionId, sequence: 2 ** 53, payload: {} }, 'peer_record_invalid'],
    [{ sessionId: ids.sessionId, sequence: 6 }, 'peer_record_invalid'],
    [{ sessionId: 'another', sequence: 6, payload: {} }, 'peer_context_invalid'],
  ];
  for (const [message, expected] of cases) {
    assert.throws(() => readApplicationMessage(bytes(message), ids.sessionId, state), code(expected), JSON.stringify(message));
  }
  assert.throws(() => readApplicationMessage(new Uint8Array([0x7b, 0xff]), ids.sessionId, state), code('peer_record_invalid'));
  assert.equal(state.lastSequence, 5);
});

test('counter texts', () => {
  for (const bad of ['007', '+7', '-1', '', '18446744073709551615', '184467440737095516150', ' 1', '1e3']) {
    assert.equal(parseCounter(bad), null, bad);
  }
  assert.equal(parseCounter('18446744073709551614'), 18446744073709551614n);
  assert.equal(parseCounter('0'), 0n);
});

test('tampered, replayed and out-of-window records are refused and leave nothing behind', () => {
  const { controller, host } = verifiedPair();
  const message = chunk(new Uint8Array(16).fill(7), 0, 1, new TextEncoder().encode('{}'));
  const good = hostRecord(host, message, 10n);
  const ciphertext = base64Decode(good.data);
  for (let i of [0, 22, ciphertext.length - 1]) {
    const bad = Uint8Array.from(ciphertext);
    bad[i] ^= 0x40;
    assert.throws(() => controller.receive({ ...good, data: base64Encode(bad) }), code('peer_authentication_failed'));
  }
  // Under another counter the tag does not open either.
  assert.throws(() => controller.receive({ ...good, counter: '11' }), code('peer_authentication_failed'));
  assert.throws(() => controller.receive({ ...good, counter: '010' }), code('peer_record_invalid'));
  assert.ok(controller.receive(good), 'the genuine record still opens');
  assert.throws(() => controller.receive(good), code('peer_record_replayed'));

  // Older counters inside the window open once; at 4096 below the highest they are refused.
  const late = hostRecord(host, message, 5000n);
  assert.ok(controller.receive(late));
  assert.throws(() => controller.receive(hostRecord(host, message, 904n)), code('peer_record_replayed'));
  const inside = hostRecord(host, message, 905n);
  assert.ok(controller.receive(inside));
  assert.throws(() => controller.receive(inside), code('peer_record_replayed'));
  assert.throws(() => controller.receive(hostRecord(host, message, 1n)), code('peer_record_replayed'));
});

test('records that are not well formed', () => {
  const { controller, host } = verifiedPair();
  const id = new Uint8Array(16).fill(9);
  const full = new Uint8Array(MAX_CHUNK_DATA);
  const cases = [
    ['short non-last chunk', chunk(id, 0, 2, full.subarray(1)), 'peer_limit_exceeded'],
    ['count 44', chunk(id, 0, 44, full), 'peer_limit_exceeded'],
    ['index not below count', chunk(id, 2, 2, full), 'peer_limit_exceeded'],
    ['plaintext under 23 bytes', new Uint8Array(22).fill(1), 'peer_record_invalid'],
    ['wrong format byte', Uint8Array.of(2, 1, ...new Uint8Array(21)), 'peer_record_invalid'],
    ['wrong chunk kind', Uint8Array.of(1, 2, ...new Uint8Array(21)), 'peer_record_invalid'],
  ];
  for (const [name, plaintext, expected] of cases) {
    assert.throws(() => controller.receive(hostRecord(host, plaintext)), code(expected), name);
  }
  const base = hostRecord(host, chunk(id, 0, 1, Uint8Array.of(1)));
  const payloads = [
    [{ ...base, counter: 5 }, 'peer_record_invalid'],
    [{ ...base, counter: '1'.repeat(21) }, 'peer_record_invalid'],
    [{ ...base, data: base.data.slice(0, -1) }, 'peer_record_invalid'],
    [{ ...base, data: 'A'.repeat(66004) }, 'peer_record_invalid'],
    [{ ...base, type: 'secure_handshake' }, 'peer_record_invalid'],
    [{ ...base, data: base64Encode(new Uint8Array(17)) }, 'peer_record_invalid'],
  ];
  for (const [payload, expected] of payloads) {
    assert.throws(() => controller.receive(payload), code(expected), JSON.stringify(payload).slice(0, 60));
  }
  // A second chunk of the same slot and a changed chunk count are refused.
  const first = chunk(id, 0, 2, full);
  assert.equal(controller.receive(hostRecord(host, first)), null);
  assert.throws(() => controller.receive(hostRecord(host, first)), code('peer_record_invalid'));
  assert.throws(() => controller.receive(hostRecord(host, chunk(id, 1, 3, full))), code('peer_record_invalid'));
  assert.equal(controller.receive(hostRecord(host, chunk(id, 1, 2, Uint8Array.of(5)))).length, MAX_CHUNK_DATA + 1);
});

test('chunking: sizes, any order, once; partial messages expire and are bounded', () => {
  const { controller, host, clock } = verifiedPair();
  for (const [size, count] of [[MAX_CHUNK_DATA, 1], [MAX_CHUNK_DATA + 1, 2], [2 * 1024 * 1024, 43]]) {
    const records = host.channel.sealMessageBytes(new Uint8Array(size).fill(size & 255));
    assert.equal(records.length, count, `${size}`);
    // Delivered in reverse order: only the last missing chunk completes the message.
    const results = records.reverse().map((r) => controller.receive(r));
    assert.ok(results.slice(0, -1).every((r) => r === null));
    assert.equal(results.at(-1).length, size);
  }
  assert.throws(() => host.channel.sealMessageBytes(new Uint8Array(2 * 1024 * 1024 + 1)), code('peer_limit_exceeded'));
  assert.throws(() => host.channel.sealMessageBytes(new Uint8Array(0)), code('peer_limit_exceeded'));

  // 64 partial messages at most; one left incomplete for 5 s is dropped at the next chunk.
  const full = new Uint8Array(MAX_CHUNK_DATA);
  const ids = Array.from({ length: 65 }, (_, i) => new Uint8Array(16).fill(i + 1));
  for (const id of ids.slice(0, 64)) assert.equal(controller.receive(hostRecord(host, chunk(id, 0, 2, full))), null);
  assert.throws(() => controller.receive(hostRecord(host, chunk(ids[64], 0, 2, full))), code('peer_limit_exceeded'));
  clock.ms += 5000;
  assert.equal(controller.receive(hostRecord(host, chunk(ids[64], 0, 2, full))), null);
  assert.equal(controller.transport.partials.size, 1);
  // A late chunk of an expired message starts a new one instead of completing it.
  assert.equal(controller.receive(hostRecord(host, chunk(ids[0], 1, 2, Uint8Array.of(1)))), null);
});

test('handshake faults: an untrusted host key, a foreign context, chunks before verification', () => {
  const ids = sessionIds();
  const context = makeSessionContext(ids.sessionId, ids.hostDevice, ids.controllerDevice, ids.hostDevice);
  assert.equal(makePrologue(context).length, 69);
  assert.equal(toHex(decodeDeviceIdentifier(ids.hostDevice)), 'ab'.repeat(16));

  const controller = new ControllerChannel(ids.controllerKey, context, { now: makeClock().now });
  const host = new TestHost({ context, trusted: [ids.controllerKey.publicKey] });
  const step1 = controller.firstMessage();
  assert.equal(controller.firstMessage(), step1, 'a resent first message is the same');
  const step2 = host.answerFirst(step1);
  const bad = base64Decode(step2.data);
  bad[40] ^= 1;
  assert.throws(() => controller.answer({ ...step2, data: base64Encode(bad) }, () => true), code('peer_authentication_failed'));
  assert.throws(() => controller.answer({ ...step2, step: 3 }, () => true), code('peer_record_invalid'));
  assert.throws(() => controller.answer(step2, (key) => toHex(key) === '00'.repeat(32)), code('peer_controller_not_trusted'));

  // A host that answers for another session context fails the handshake.
  const other = makeSessionContext(sessionIds().sessionId, ids.hostDevice, ids.controllerDevice, ids.hostDevice);
  const c2 = new ControllerChannel(ids.controllerKey, context);
  const foreign = new TestHost({ context: other });
  assert.throws(() => c2.answer(foreign.answerFirst(c2.firstMessage()), () => true), code('peer_authentication_failed'));

  for (const [args, expected] of [
    [[ids.sessionId, ids.hostDevice, ids.controllerDevice, 'cd'.repeat(32)], 'peer_context_invalid'],
    [['ab'.repeat(32), ids.hostDevice, ids.controllerDevice, ids.hostDevice], 'peer_context_invalid'],
    [[ids.sessionId, ids.hostDevice, ids.hostDevice, ids.hostDevice], 'peer_authentication_failed'],
    [['00000000-0000-0000-0000-000000000000', ids.hostDevice, ids.controllerDevice, ids.hostDevice], 'peer_authentication_failed'],
  ]) {
    assert.throws(() => makeSessionContext(...args), code(expected), args.join(' '));
  }

  // Before the host's confirmation the channel is not verified: a chunk is refused.
  const fresh = new ControllerChannel(ids.controllerKey, context);
  const h = new TestHost({ context, trusted: [ids.controllerKey.publicKey] });
  const [step3] = fresh.answer(h.answerFirst(fresh.firstMessage()), () => true);
  h.finish(step3);
  h.channel.localConfirmed = true;
  h.channel.peerConfirmed = true;
  const early = h.channel.sealMessage(ids.sessionId, { type: 'frame' });
  assert.throws(() => fresh.receive(early[0]), code('peer_verification_required'));
});
