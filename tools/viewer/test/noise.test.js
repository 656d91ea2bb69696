// The Noise layer against the published vectors for Noise_XX_25519_ChaChaPoly_BLAKE2s, run from
// either side: every handshake and transport ciphertext and the handshake hash must match.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { HandshakeState, NoiseError, PROTOCOL_NAME } from '../js/noise.js';
import { fromHex, toHex } from '../js/bytes.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const vectorDir = path.resolve(here, '../../../crates/crypto/testdata');

function vectors() {
  const out = [];
  for (const file of readdirSync(vectorDir).filter((f) => f.endsWith('.json')).sort()) {
    const doc = JSON.parse(readFileSync(path.join(vectorDir, file), 'utf8'));
    for (const v of doc.vectors) {
      if (v.protocol_name === PROTOCOL_NAME && !v.init_psks?.length) out.push({ file, ...v });
    }
  }
  return out;
}

function parties(v) {
  const initiator = new HandshakeState({
    role: 'initiator',
    localStatic: { privateKey: fromHex(v.init_static) },
    prologue: fromHex(v.init_prologue),
    ephemeral: fromHex(v.init_ephemeral),
  });
  const responder = new HandshakeState({
    role: 'responder',
    localStatic: { privateKey: fromHex(v.resp_static) },
    prologue: fromHex(v.resp_prologue),
    ephemeral: fromHex(v.resp_ephemeral),
  });
  return { initiator, responder };
}

const all = vectors();

test('both vector files are found', () => {
  assert.equal(new Set(all.map((v) => v.file)).size, 2);
});

for (const v of all) {
  test(`vector ${v.file}: both roles produce and read every message`, () => {
    const { initiator, responder } = parties(v);
    let transport = null;
    v.messages.forEach((m, i) => {
      const fromInitiator = i % 2 === 0;
      const payload = fromHex(m.payload);
      let ciphertext;
      let opened;
      if (transport === null) {
        const [writer, reader] = fromInitiator ? [initiator, responder] : [responder, initiator];
        ciphertext = writer.writeMessage(payload);
        opened = reader.readMessage(ciphertext);
        if (initiator.isFinished()) {
          assert.ok(responder.isFinished());
          transport = { i: initiator.split(), r: responder.split() };
          assert.equal(toHex(transport.i.handshakeHash), toHex(transport.r.handshakeHash));
          if (v.handshake_hash) assert.equal(toHex(transport.i.handshakeHash), v.handshake_hash);
          assert.equal(toHex(transport.r.remoteStatic), toHex(initiator.s.publicKey));
          assert.equal(toHex(transport.i.remoteStatic), toHex(responder.s.publicKey));
        }
      } else {
        const [writer, reader] = fromInitiator ? [transport.i, transport.r] : [transport.r, transport.i];
        ciphertext = writer.send.encryptWithAd(new Uint8Array(0), payload);
        opened = reader.receive.decryptWithAd(new Uint8Array(0), ciphertext);
      }
      assert.equal(toHex(ciphertext), m.ciphertext, `message ${i}`);
      assert.equal(toHex(opened), m.payload, `message ${i} opened`);
    });
  });
}

test('a refused read leaves the handshake as it was', () => {
  const { initiator, responder } = parties(all[0]);
  const first = initiator.writeMessage();
  responder.readMessage(first);
  const second = responder.writeMessage();
  const cases = [
    ['flipped tag', Uint8Array.from(second, (b, i) => (i === second.length - 1 ? b ^ 1 : b))],
    ['truncated', second.subarray(0, 60)],
    ['empty', new Uint8Array(0)],
  ];
  for (const [name, message] of cases) {
    assert.throws(() => initiator.readMessage(message), NoiseError, name);
    assert.equal(initiator.messageIndex, 1, name);
  }
  // The genuine message still reads afterwards, and out-of-turn calls are refused.
  initiator.readMessage(second);
  assert.throws(() => initiator.readMessage(second), NoiseError);
  assert.throws(() => responder.writeMessage(), NoiseError);
  responder.readMessage(initiator.writeMessage());
  assert.ok(initiator.isFinished() && responder.isFinished());
});
