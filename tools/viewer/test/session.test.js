// The page's session logic against a server and host of the test's own: the real channel on both
// sides, the server's grant calls and relay faked in memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { base64Decode, base64Encode, fromUtf8, toHex } from '../js/bytes.js';
import { generateKeyPair } from '../js/noise.js';
import { makeSessionContext, readApplicationMessage } from '../js/peer.js';
import { Session } from '../js/session.js';
import { TestHost } from './pair.js';

const HOST_DEVICE = 'ab'.repeat(32);
const SESSION_ID = '3b0c6a4e-5f7d-4e8a-9b1c-2d3e4f5a6b7c';

class World {
  constructor({ hostTrusts = true, grantHost = HOST_DEVICE } = {}) {
    this.hostTrusts = hostTrusts;
    this.grantHost = grantHost;
    this.calls = [];
    this.ended = false;
    this.inbox = [];  // application payloads the host opened
    this.received = { lastSequence: 0 };
    this.relay = 0;
    this.ws = null;
    this.hostKey = generateKeyPair();
    const world = this;
    this.WebSocket = class {
      constructor(url) {
        this.url = url;
        world.ws = this;
        setTimeout(() => this.onopen?.(), 0);
      }
      send(text) {
        setTimeout(() => world.#fromController(JSON.parse(text).payload), 0);
      }
      close() {
        this.closed = true;
      }
    };
    this.fetch = async (url, init) => {
      const path = new URL(url).pathname;
      this.calls.push(path);
      let status = 200;
      let body = {};
      if (path === '/v2/controller/grants') {
        const request = JSON.parse(init.body);
        const context = makeSessionContext(SESSION_ID, HOST_DEVICE, request.controllerDevice, HOST_DEVICE);
        this.controllerDevice = request.controllerDevice;
        this.host = new TestHost({ context, key: this.hostKey, trusted: [] });
        body = { id: SESSION_ID, hostDevice: { id: this.grantHost }, controllerDevice: { id: request.controllerDevice } };
      } else if (this.ended) {
        status = 404;
        body = { error: 'session_not_found' };
      } else if (path.endsWith('/end')) {
        this.ended = true;
      }
      return { ok: status === 200, status, text: async () => JSON.stringify(body) };
    };
  }

  toController(payload) {
    this.relay += 1;
    this.ws.onmessage?.({ data: JSON.stringify({ payload, sequence: this.relay, sessionId: SESSION_ID, type: 'data' }) });
  }

  endSession() {
    this.ended = true;
    this.ws.onmessage?.({ data: JSON.stringify({ sessionId: SESSION_ID, type: 'ended' }) });
  }

  sendApplication(payload) {
    const records = this.host.channel.sealMessage(SESSION_ID, payload);
    for (const r of records) this.toController(r);
    return records;
  }

  #fromController(payload) {
    if (this.ws.closed) return;
    if (payload.type === 'secure_handshake' && payload.step === 1) {
      if (!this.host.channel) this.toController(this.host.answerFirst(payload));
    } else if (payload.type === 'secure_handshake' && payload.step === 3) {
      this.host.trusted = this.hostTrusts ? [this.controllerKey.publicKey] : [];
      if (!this.hostTrusts) return this.endSession();
      this.toController(this.host.finish(payload));
    } else if (payload.type === 'secure_record') {
      const bytes = this.host.open(payload);
      if (bytes) this.inbox.push(readApplicationMessage(bytes, SESSION_ID, this.received));
    }
  }
}

async function until(predicate, what) {
  for (let i = 0; i < 400 && !predicate(); i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(predicate(), `waited for ${what}`);
}

function startSession(world, extra = {}) {
  const events = { states: [], frames: [], payloads: [] };
  world.controllerKey = generateKeyPair();
  const session = new Session({
    base: 'http://127.0.0.1:1',
    hostDevice: HOST_DEVICE,
    key: world.controllerKey,
    inputAllowed: true,
    fetch: world.fetch,
    WebSocket: world.WebSocket,
    onState: (state, code) => events.states.push(code ? `${state}:${code}` : state),
    onFrame: (frame) => events.frames.push(frame),
    onPayload: (p) => events.payloads.push(p),
    ...extra,
  });
  session.start();
  return { session, events };
}

const frame = (n) => ({ displayId: '\\\\.\\DISPLAY1', jpegBase64: base64Encode(Uint8Array.of(n)), streamGeneration: 'g1', type: 'frame' });

test('a session: verified with the host code, frames acknowledged with their stream, input tagged, stop ends the grant', async () => {
  const world = new World();
  let code = null;
  const clock = { ms: 0 };
  const { session, events } = startSession(world, { onVerified: (c) => { code = c; }, now: () => clock.ms });
  await until(() => session.state === 'verified', 'verified');
  assert.equal(code, world.host.channel.verificationCode);
  assert.equal(world.ws.url, `ws://127.0.0.1:1/v2/controller/sessions/${SESSION_ID}/signaling`);

  world.sendApplication(frame(1));
  await until(() => world.inbox.some((p) => p.type === 'frame_ack'), 'frame_ack');
  assert.equal(events.frames.length, 1);
  const ack = world.inbox.find((p) => p.type === 'frame_ack');
  assert.deepEqual(ack, { displayId: '\\\\.\\DISPLAY1', frameSequence: 1, streamGeneration: 'g1', type: 'frame_ack' });
  // With no status yet, the shown display is selected once so that the host lists its monitors.
  const select = world.inbox.find((p) => p.type === 'profile');
  assert.equal(select.displayId, '\\\\.\\DISPLAY1');
  assert.match(select.requestId, /^[0-9a-f-]{36}$/);
  assert.ok(world.inbox.some((p) => p.type === 'ping' && /^[0-9a-f]{16}$/.test(p.nonce)));

  session.sendInput({ type: 'key_down', key_code: 65 });
  session.secureAttention();
  await until(() => world.inbox.some((p) => p.type === 'secure_attention'), 'secure_attention');
  const input = world.inbox.find((p) => p.type === 'input');
  assert.deepEqual(input, { displayId: '\\\\.\\DISPLAY1', event: { key_code: 65, type: 'key_down' }, streamGeneration: 'g1', type: 'input' });

  // A message from the server renews a grant that is due even when the page's timers lag.
  assert.ok(!world.calls.some((p) => p.endsWith('/renew')));
  clock.ms += 2500;
  world.sendApplication({ state: 'locked', type: 'desktop_state' });
  assert.ok(world.calls.some((p) => p.endsWith('/renew')), 'renewed on the message itself');
  assert.deepEqual(events.payloads.at(-1), { state: 'locked', type: 'desktop_state' });

  session.stop();
  await until(() => world.ended, 'grant end');
  assert.deepEqual(events.states, ['connecting', 'handshaking', 'verified', 'ended:stopped']);
  assert.ok(world.ws.closed);
});

// Each fault stops the session with its code, closes the socket and draws nothing after it.
const faults = [
  {
    name: 'a record that fails to open',
    act: (world) => {
      const [record] = world.host.channel.sealMessage(SESSION_ID, frame(2));
      const bad = base64Decode(record.data);
      bad[30] ^= 1;
      world.toController({ ...record, data: base64Encode(bad) });
    },
    expect: 'error:peer_authentication_failed',
  },
  {
    name: 'a replayed frame',
    act: (world) => {
      const [record] = world.sendApplication(frame(2));
      world.toController(record);
    },
    frames: 1,
    expect: 'error:peer_record_replayed',
  },
  { name: 'the grant ended by the server', act: (world) => world.endSession(), expect: 'ended:session_ended' },
  { name: 'the server gone', act: (world) => world.ws.onclose(), expect: 'error:connection_lost' },
];

for (const fault of faults) {
  test(`fault: ${fault.name}`, async () => {
    const world = new World();
    const { session, events } = startSession(world);
    await until(() => session.state === 'verified', 'verified');
    fault.act(world);
    await until(() => session.state !== 'verified', 'stopped');
    assert.equal(events.states.at(-1), fault.expect);
    assert.equal(events.frames.length, fault.frames ?? 0);
    assert.ok(world.ws.closed);
    // A frame arriving afterwards is not looked at.
    world.ws.onmessage?.({ data: '{}' });
    assert.equal(events.frames.length, fault.frames ?? 0);
    session.stop();
  });
}

test('a grant for another host is not used, and ended', async () => {
  const world = new World({ grantHost: 'cd'.repeat(32) });
  const { session, events } = startSession(world);
  await until(() => session.state === 'error', 'refused');
  assert.equal(events.states.at(-1), 'error:peer_context_invalid');
  assert.equal(world.ws, null);
  await until(() => world.ended, 'grant end');
});

test('a host that does not trust the viewer, and a host key other than the known one', async () => {
  const untrusting = new World({ hostTrusts: false });
  const a = startSession(untrusting);
  await until(() => a.session.state === 'error', 'refused');
  assert.equal(a.events.states.at(-1), 'error:peer_controller_not_trusted');

  const world = new World();
  let offered = null;
  const b = startSession(world, { checkHostKey: (hex) => { offered = hex; return 'host_key_mismatch'; } });
  await until(() => b.session.state === 'error', 'refused');
  assert.equal(b.events.states.at(-1), 'error:host_key_mismatch');
  assert.equal(offered, toHex(world.hostKey.publicKey));
  // Neither message 3 nor a confirmation went out: the host never finished its handshake.
  assert.equal(world.host.channel, null);
  await until(() => world.ended, 'grant end');
});
