// A controller channel and a host side made of the responder handshake and the record layer, with
// a clock the test moves.
import { HandshakeState, generateKeyPair } from '../js/noise.js';
import { base64Decode, uuidText, uuidV4Bytes } from '../js/bytes.js';
import {
  ControllerChannel,
  SecureChannel,
  deviceIdOf,
  makePrologue,
  makeSessionContext,
  recordPayload,
} from '../js/peer.js';

export function makeClock() {
  const clock = { ms: 1000 };
  clock.now = () => clock.ms;
  return clock;
}

export class TestHost {
  constructor({ context, key = generateKeyPair(), clock = makeClock(), trusted = [] }) {
    this.key = key;
    this.clock = clock;
    this.trusted = trusted;
    this.handshake = new HandshakeState({ role: 'responder', localStatic: key, prologue: makePrologue(context) });
    this.channel = null;
  }

  // Step 1 in, step 2 out.
  answerFirst(step1) {
    this.handshake.readMessage(base64Decode(step1.data));
    return { data: Buffer.from(this.handshake.writeMessage()).toString('base64'), step: 2, type: 'secure_handshake' };
  }

  // Step 3 in; returns the host's confirmation record payload (or throws when not trusted).
  finish(step3) {
    this.handshake.readMessage(base64Decode(step3.data));
    const channel = new SecureChannel(this.handshake.split(), this.clock.now);
    const { counter, ciphertext } = channel.confirmPeer(channel.isTrusted(this.trusted));
    this.channel = channel;
    return recordPayload(counter, ciphertext);
  }

  open(record) {
    return this.channel.openRecord(record.counter, base64Decode(record.data));
  }
}

export function sessionIds() {
  const hostDevice = 'ab'.repeat(32);
  const controllerKey = generateKeyPair();
  return {
    sessionId: uuidText(uuidV4Bytes()),
    hostDevice,
    controllerKey,
    controllerDevice: deviceIdOf(controllerKey.publicKey),
  };
}

// A verified pair: {controller, host, ids, clock}.
export function verifiedPair() {
  const ids = sessionIds();
  const clock = makeClock();
  const context = makeSessionContext(ids.sessionId, ids.hostDevice, ids.controllerDevice, ids.hostDevice);
  const controller = new ControllerChannel(ids.controllerKey, context, { now: clock.now });
  const host = new TestHost({ context, clock, trusted: [ids.controllerKey.publicKey] });
  const step2 = host.answerFirst(controller.firstMessage());
  const [step3, confirmation] = controller.answer(step2, () => true);
  const hostConfirmation = host.finish(step3);
  host.open(confirmation);
  controller.receive(hostConfirmation);
  return { controller, host, ids, clock, context };
}
