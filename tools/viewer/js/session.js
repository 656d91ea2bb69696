// One remote session as a controller runs it, without the page: the grant and its renewal, the
// session's controller socket, the handshake and confirmations, then the host's application
// payloads (frames acknowledged at once, pongs, status) and ours (input, profile, display,
// Ctrl+Alt+Del, pings). The page (viewer.js) draws and takes input; Node tests drive it directly.
//
// States: connecting (grant, socket), handshaking (until the host's confirmation has been opened),
// verified, then ended (the user or the server ended it) or error (anything else stopped it).
// Nothing from the host reaches the page before the channel is verified.

import { parseUuid, randomBytes, toHex, uuidText, uuidV4Bytes } from './bytes.js';
import {
  ControllerChannel,
  PeerError,
  deviceIdOf,
  makeSessionContext,
  readApplicationMessage,
  sortedJson,
} from './peer.js';

export const LEASE_MS = 10000;
export const RENEW_EVERY_MS = 2000;
export const RESEND_FIRST_MS = 1000;
export const HANDSHAKE_LIMIT_MS = 30000;
export const PING_EVERY_MS = 1000;
export const REQUEST_TIMEOUT_MS = 8000;
export const PROFILES = ['good', 'speed', 'quality', 'balanced'];
const MAX_PENDING_PINGS = 64;
const MAX_RELAY_SEQUENCE = 2 ** 53 - 1;

// What the page says when a session stops, by code.
const MESSAGES = {
  peer_controller_not_trusted: 'The host refused this viewer: its key is not among the machine\'s trusted controllers.',
  host_key_mismatch: 'The host answered with another key than the one this viewer knows for it.',
  peer_authentication_failed: 'A message from the host failed to open; the session was stopped.',
  peer_record_invalid: 'The host sent a malformed record; the session was stopped.',
  peer_record_replayed: 'The host sent a record twice; the session was stopped.',
  peer_limit_exceeded: 'The host went over a record limit; the session was stopped.',
  peer_verification_required: 'The host sent data before the channel was verified; the session was stopped.',
  peer_context_invalid: 'The grant or a message named another session or device.',
  handshake_unanswered: 'The host did not answer the handshake in time.',
  handshake_unconfirmed: 'The host did not confirm the channel in time.',
  machine_network_unavailable: 'The server cannot be reached.',
  connection_lost: 'The connection to the server was lost.',
  session_ended_early: 'The session ended before the channel was verified.',
  session_ended: 'The session has ended (the grant was ended or ran out).',
  stopped: 'The session was closed.',
  host_not_found: 'The server does not know this host.',
  machine_consent_required: 'The machine\'s owner has withdrawn consent to remote access.',
  grant_limit_reached: 'The host already has as many sessions as it takes.',
};

export function describe(code) {
  return MESSAGES[code] ?? `The session stopped: ${code}.`;
}

class SessionError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

// fetch with a time limit; a refusal's {"error":code} becomes a SessionError of that code.
async function requestJson(fetchImpl, url, method, body, { timeoutMs = REQUEST_TIMEOUT_MS, keepalive = false } = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  let response;
  let text;
  try {
    response = await fetchImpl(url, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : sortedJson(body),
      signal: controller.signal,
      cache: 'no-store',
      keepalive,
    });
    text = await response.text();
  } catch {
    throw new SessionError('machine_network_unavailable');
  } finally {
    clearTimeout(timer);
  }
  let value = null;
  try {
    value = JSON.parse(text);
  } catch {
    // handled below
  }
  if (!response.ok) {
    const code = typeof value?.error === 'string' && /^[a-z_]{1,64}$/.test(value.error) ? value.error : `http_${response.status}`;
    throw new SessionError(code);
  }
  if (value === null || typeof value !== 'object') throw new SessionError('machine_network_unavailable');
  return value;
}

export async function listHosts(base, fetchImpl = globalThis.fetch.bind(globalThis)) {
  const answer = await requestJson(fetchImpl, `${base}/v2/controller/hosts`, 'GET');
  return Array.isArray(answer.hosts) ? answer.hosts : [];
}

export class Session {
  // options: base (http origin of the server), hostDevice, key ({privateKey, publicKey}),
  // inputAllowed, profile, checkHostKey(publicKeyHex) -> null or a code, fetch, WebSocket, now,
  // and the callbacks onState(state, code), onVerified(code), onFrame(payload, openMs),
  // onPayload(payload), onPong(rttMs).
  constructor(options) {
    this.o = options;
    this.fetch = options.fetch ?? globalThis.fetch.bind(globalThis);
    this.WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this.now = options.now ?? (() => performance.now());
    this.controllerDevice = deviceIdOf(options.key.publicKey);
    this.state = 'idle';
    this.grantId = null;
    this.channel = null;
    this.ws = null;
    this.timers = [];
    this.lastRelay = 0;
    this.received = { lastSequence: 0 };
    this.lastRenewed = 0;
    this.nextRenew = Infinity;
    this.renewing = false;
    this.profile = PROFILES.includes(options.profile) ? options.profile : 'balanced';
    this.displayId = null;
    this.streamGeneration = null;
    this.pendingPings = new Map();
    this.openMs = 0;  // time spent opening the records of the message being received
    this.verificationCode = null;
    this.stopCode = null;
    this.statusSeen = false;
    this.monitorsAsked = false;
  }

  get inputAllowed() {
    return Boolean(this.o.inputAllowed);
  }

  #setState(state, code = null) {
    this.state = state;
    this.o.onState?.(state, code);
  }

  #every(ms, fn) {
    this.timers.push(setInterval(fn, ms));
  }

  #after(ms, fn) {
    this.timers.push(setTimeout(fn, ms));
  }

  get #grantUrl() {
    return `${this.o.base}/v2/controller/grants`;
  }

  async start() {
    this.#setState('connecting');
    try {
      const grant = await requestJson(this.fetch, this.#grantUrl, 'POST', {
        controllerDevice: this.controllerDevice,
        hostDevice: this.o.hostDevice,
        inputAllowed: this.inputAllowed,
        leaseMs: LEASE_MS,
      });
      // Only an identifier that reads as a UUID is used in a path; a grant we cannot use is still
      // ended at the server.
      if (parseUuid(grant.id) === null) throw new PeerError('peer_context_invalid');
      this.grantId = grant.id;
      if (this.#stopped()) return this.#endGrant();
      const context = makeSessionContext(grant.id, grant.hostDevice?.id, this.controllerDevice, this.o.hostDevice);
      this.lastRenewed = this.now();
      this.nextRenew = this.lastRenewed + RENEW_EVERY_MS;
      this.#every(RENEW_EVERY_MS / 4, () => this.#renewWhenDue());
      this.channel = new ControllerChannel(this.o.key, context, { now: this.now });
      await this.#openSocket();
    } catch (error) {
      this.#fail(error);
    }
  }

  #stopped() {
    return this.state === 'ended' || this.state === 'error';
  }

  #openSocket() {
    const wsBase = this.o.base.replace(/^http/, 'ws');
    const ws = new this.WebSocket(`${wsBase}/v2/controller/sessions/${this.grantId}/signaling`);
    this.ws = ws;
    return new Promise((resolve, reject) => {
      const openTimer = setTimeout(() => reject(new SessionError('machine_network_unavailable')), REQUEST_TIMEOUT_MS);
      ws.onopen = () => {
        clearTimeout(openTimer);
        if (this.#stopped()) return resolve();
        this.#setState('handshaking');
        this.#startHandshake();
        resolve();
      };
      ws.onerror = () => {
        clearTimeout(openTimer);
        reject(new SessionError('machine_network_unavailable'));
      };
      ws.onclose = () => {
        clearTimeout(openTimer);
        if (!this.#stopped()) this.#fail(new SessionError('connection_lost'));
      };
      ws.onmessage = (event) => {
        if (this.#stopped()) return;
        try {
          this.#onMessage(event.data);
        } catch (error) {
          this.#fail(error);
        }
      };
    });
  }

  #send(payload) {
    this.ws.send(`{"payload":${sortedJson(payload)}}`);
  }

  #startHandshake() {
    const first = this.channel.firstMessage();
    this.#send(first);
    const started = this.now();
    // The host ignores a session it has not taken up yet: say hello again until it answers. It
    // answers a byte-identical first message from its cache.
    this.#every(RESEND_FIRST_MS, () => {
      if (this.state !== 'handshaking') return;
      if (this.now() - started >= HANDSHAKE_LIMIT_MS) {
        this.#fail(new SessionError(this.channel.transport ? 'handshake_unconfirmed' : 'handshake_unanswered'));
      } else if (!this.channel.transport) {
        this.#send(first);
      }
    });
  }

  // Also looked at for every message from the server: a browser slows the timers of a hidden page
  // down to one a minute, far beyond the lease, but still delivers its socket messages.
  #renewWhenDue() {
    if (this.grantId !== null && this.now() >= this.nextRenew) this.#renew();
  }

  async #renew() {
    if (this.#stopped() || this.renewing) return;
    this.renewing = true;
    this.nextRenew = this.now() + RENEW_EVERY_MS;
    try {
      await requestJson(this.fetch, `${this.#grantUrl}/${this.grantId}/renew`, 'POST', {
        inputAllowed: this.inputAllowed,
        leaseMs: LEASE_MS,
      });
      this.lastRenewed = this.now();
    } catch (error) {
      if (this.#stopped()) return;
      if (error.code === 'session_not_found') {
        this.#ended();
      } else if (this.now() - this.lastRenewed >= LEASE_MS) {
        // A failed renewal is tried again at the next turn, as long as the lease lasts.
        this.#fail(error);
      }
    } finally {
      this.renewing = false;
    }
  }

  #onMessage(text) {
    this.#renewWhenDue();
    if (typeof text !== 'string') return;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message?.sessionId !== this.grantId) return;
    if (message.type === 'ended') return this.#ended();
    if (message.type !== 'data') return;
    const { sequence, payload } = message;
    // A relayed message seen before is dropped, like anything that is not an envelope.
    if (!Number.isInteger(sequence) || sequence <= this.lastRelay || sequence > MAX_RELAY_SEQUENCE) return;
    if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) return;
    this.lastRelay = sequence;
    this.#onPayload(payload);
  }

  #onPayload(payload) {
    if (payload.type === 'secure_handshake') {
      // Later answers are repeats of the first, sent for our repeated hellos.
      if (this.channel.transport) return;
      let refusal = null;
      let answer;
      try {
        answer = this.channel.answer(payload, (key) => {
          refusal = this.o.checkHostKey ? this.o.checkHostKey(toHex(key)) : null;
          return refusal === null;
        });
      } catch (error) {
        // Our refusal of the host's key is reported as such, not as the host's refusal of ours.
        throw refusal === null ? error : new SessionError(refusal);
      }
      for (const out of answer) this.#send(out);
      return;
    }
    if (payload.type !== 'secure_record') return;
    const started = this.now();
    const bytes = this.channel.receive(payload);
    if (this.state === 'handshaking' && this.channel.transport.verified) this.#onVerified();
    if (bytes === null) {
      this.openMs += this.now() - started;
      return;
    }
    const application = readApplicationMessage(bytes, this.grantId, this.received);
    const openMs = this.openMs + (this.now() - started);
    this.openMs = 0;
    if (application === null || typeof application !== 'object') return;
    this.#onApplication(application, openMs);
  }

  #onVerified() {
    this.verificationCode = this.channel.transport.verificationCode;
    this.#setState('verified');
    this.o.onVerified?.(this.verificationCode);
    if (this.o.profile && this.profile !== 'balanced') this.setProfile(this.profile);
    this.ping();
    this.#every(PING_EVERY_MS, () => this.ping());
  }

  #noteStream(payload) {
    if (typeof payload.displayId === 'string' && typeof payload.streamGeneration === 'string') {
      this.displayId = payload.displayId;
      this.streamGeneration = payload.streamGeneration;
    }
  }

  #onApplication(payload, openMs) {
    switch (payload.type) {
      case 'frame': {
        this.#noteStream(payload);
        // The acknowledgement names the frame's own stream, so the host can tell it from one for a
        // stream it has left. It goes out at once: the host sends the next frame only after it.
        const ack = { frameSequence: this.received.lastSequence, type: 'frame_ack' };
        if (typeof payload.displayId === 'string' && typeof payload.streamGeneration === 'string') {
          ack.displayId = payload.displayId;
          ack.streamGeneration = payload.streamGeneration;
        }
        this.#seal(ack);
        // The host names its monitors only in a status, and sends one at the start only for a
        // display selection: select the display being shown once, so the page can offer the rest.
        if (!this.monitorsAsked && this.displayId !== null) {
          this.monitorsAsked = true;
          if (!this.statusSeen) this.selectDisplay(this.displayId);
        }
        this.o.onFrame?.(payload, openMs);
        return;
      }
      case 'pong': {
        const sent = this.pendingPings.get(payload.nonce);
        if (sent === undefined) return;
        this.pendingPings.delete(payload.nonce);
        this.o.onPong?.(this.now() - sent);
        return;
      }
      case 'desktop_status':
        this.statusSeen = true;
        this.#noteStream(payload);
        break;
      default:
        break;
    }
    this.o.onPayload?.(payload);
  }

  #seal(payload) {
    for (const record of this.channel.transport.sealMessage(this.grantId, payload)) this.#send(record);
  }

  // Sends one application payload when the session is verified; false otherwise.
  #sendApplication(payload) {
    if (this.state !== 'verified') return false;
    try {
      this.#seal(payload);
      return true;
    } catch (error) {
      this.#fail(error);
      return false;
    }
  }

  ping() {
    const nonce = toHex(randomBytes(8));
    if (this.pendingPings.size >= MAX_PENDING_PINGS) {
      this.pendingPings.delete(this.pendingPings.keys().next().value);
    }
    this.pendingPings.set(nonce, this.now());
    return this.#sendApplication({ nonce, type: 'ping' });
  }

  // event: a controller input event ({"type":"mouse_move","x":..,"y":..} and so on); it carries
  // the display and stream generation last named by a frame or a status.
  sendInput(event) {
    if (!this.inputAllowed) return false;
    const payload = { event, type: 'input' };
    if (this.displayId !== null && this.streamGeneration !== null) {
      payload.displayId = this.displayId;
      payload.streamGeneration = this.streamGeneration;
    }
    return this.#sendApplication(payload);
  }

  secureAttention() {
    return this.#sendApplication({ type: 'secure_attention' });
  }

  setProfile(name) {
    if (!PROFILES.includes(name)) return false;
    this.profile = name;
    return this.#sendApplication({ showCursor: true, type: 'profile', value: name });
  }

  selectDisplay(displayId) {
    if (typeof displayId !== 'string') return false;
    return this.#sendApplication({
      displayId,
      requestId: uuidText(uuidV4Bytes()),
      showCursor: true,
      type: 'profile',
      value: this.profile,
    });
  }

  // The user closes the session: the grant is ended at the server.
  stop() {
    if (this.#stopped()) return;
    this.#finish('ended', 'stopped', true);
  }

  #ended() {
    if (this.#stopped()) return;
    // Ended by the server while the host had our step 3 but never confirmed: the host did not
    // trust our key (it ends such a session at once). Before that: the grant ended or ran out.
    if (this.state === 'verified') this.#finish('ended', 'session_ended', false);
    else if (this.channel?.transport) this.#finish('error', 'peer_controller_not_trusted', false);
    else this.#finish('error', 'session_ended_early', false);
  }

  #fail(error) {
    if (this.#stopped()) return;
    const code =
      error instanceof PeerError || error instanceof SessionError
        ? error.code
        : 'peer_record_invalid';
    if (!(error instanceof PeerError || error instanceof SessionError)) console.error(error);
    this.#finish('error', code, true);
  }

  #finish(state, code, endGrant) {
    this.stopCode = code;
    for (const timer of this.timers) {
      clearInterval(timer);
      clearTimeout(timer);
    }
    this.timers = [];
    if (this.ws) {
      this.ws.onclose = null;
      this.ws.onmessage = null;
      try {
        this.ws.close();
      } catch {
        // already closed
      }
    }
    this.#setState(state, code);
    if (endGrant) this.#endGrant();
  }

  #endGrant() {
    if (this.grantId === null) return;
    // keepalive: the end still goes out when the page is being closed.
    requestJson(this.fetch, `${this.#grantUrl}/${this.grantId}/end`, 'POST', {}, { keepalive: true }).catch(() => {});
  }
}
