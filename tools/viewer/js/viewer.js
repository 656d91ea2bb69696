// The page: the host list, or one session drawn on the canvas with the pointer, keyboard and
// buttons sent to the host. The controller key comes from the address fragment (#key=<hex>, never
// sent to the server) or from this browser's storage.

import { base64Decode, fromHex, toHex } from './bytes.js';
import { generateKeyPair } from './noise.js';
import { deviceIdOf } from './peer.js';
import { PROFILES, Session, describe, listHosts } from './session.js';
import { contentRect, keyCodeOf, mouseButtonOf, pointerPosition, wheelDelta } from './input.js';

const KEY_STORAGE = 'zelvo-viewer-key';
const HOST_KEYS_STORAGE = 'zelvo-viewer-host-keys';
const MOVE_EVERY_MS = 16;
const HOSTS_EVERY_MS = 2000;

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const base = location.origin;

const stats = {
  framesDrawn: 0,
  fps: 0,
  rttMs: null,
  locked: null,
  desktopStatus: null,
  lastFrame: { openMs: 0, decodeMs: 0, drawMs: 0 },
};
window.viewerStats = stats;

function setState(state) {
  document.body.dataset.state = state;
}

function showError(text) {
  $('error').textContent = text;
}

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The key handed over in the fragment, else the one kept in this browser, else a new one kept there.
function controllerKey() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const given = fragment.get('key');
  if (given !== null) {
    if (!/^[0-9a-f]{64}$/.test(given)) throw new Error('The key in the address is not 64 lower-case hex digits.');
    return generateKeyPair(fromHex(given));
  }
  const store = storage();
  const kept = store?.getItem(KEY_STORAGE);
  if (kept && /^[0-9a-f]{64}$/.test(kept)) return generateKeyPair(fromHex(kept));
  const key = generateKeyPair();
  store?.setItem(KEY_STORAGE, toHex(key.privateKey));
  return key;
}

// The host's key: the one given in the address (hostKey=<hex>), else the one this browser met first
// for that device, kept from then on.
function hostKeyChecker(deviceId) {
  const given = params.get('hostKey');
  return (keyHex) => {
    if (given !== null) return given.toLowerCase() === keyHex ? null : 'host_key_mismatch';
    const store = storage();
    let known = {};
    try {
      known = JSON.parse(store?.getItem(HOST_KEYS_STORAGE) ?? '{}') ?? {};
    } catch {
      known = {};
    }
    if (typeof known[deviceId] === 'string') return known[deviceId] === keyHex ? null : 'host_key_mismatch';
    known[deviceId] = keyHex;
    store?.setItem(HOST_KEYS_STORAGE, JSON.stringify(known));
    return null;
  };
}

// ---- host list ------------------------------------------------------------------------------

function showHosts(key) {
  $('hosts-view').hidden = false;
  setState('idle');
  const render = (hosts) => {
    const body = $('hosts').tBodies[0];
    body.replaceChildren();
    for (const h of hosts) {
      const row = body.insertRow();
      const cell = (text, cls) => {
        const td = row.insertCell();
        td.textContent = text;
        if (cls) td.className = cls;
      };
      cell(typeof h.deviceId === 'string' ? `${h.deviceId.slice(0, 12)}…` : '?', 'id');
      row.cells[0].title = String(h.deviceId ?? '');
      cell(String(h.deviceName ?? ''));
      cell(String(h.ownerName ?? h.identityName ?? ''));
      cell(h.online ? 'yes' : 'no');
      cell(h.present ? 'yes' : 'no');
      cell(h.desktopReady ? 'yes' : 'no');
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Connect';
      button.disabled = !(h.online && h.present && h.desktopReady && typeof h.deviceId === 'string');
      button.addEventListener('click', () => {
        const query = new URLSearchParams({ host: h.deviceId, input: $('allow-input').checked ? '1' : '0' });
        location.assign(`/viewer/?${query}${location.hash}`);
      });
      row.insertCell().append(button);
    }
    $('hosts-note').textContent = hosts.length ? '' : 'The server knows no host yet.';
  };
  const refresh = async () => {
    try {
      render(await listHosts(base));
      showError('');
      $('status').textContent = `Controller device ${deviceIdOf(key.publicKey)}`;
    } catch (error) {
      showError(describe(error.code ?? 'machine_network_unavailable'));
    }
  };
  refresh();
  setInterval(refresh, HOSTS_EVERY_MS);
}

// ---- one session ----------------------------------------------------------------------------

function runSession(key, hostDevice) {
  $('session-view').hidden = false;
  const inputAllowed = params.get('input') === '1';
  document.body.dataset.input = inputAllowed ? 'on' : 'off';
  const canvas = $('screen');
  const ctx = canvas.getContext('2d', { alpha: false });
  const profile = PROFILES.includes(params.get('profile')) ? params.get('profile') : 'balanced';
  $('profile').value = profile;
  let status = { text: 'Connecting', sas: null };
  let session = null;

  const line = () => {
    const parts = [status.text];
    if (session?.state === 'verified') {
      parts.push(`${stats.fps.toFixed(1)} fps`);
      parts.push(`rtt ${stats.rttMs === null ? '-' : `${stats.rttMs.toFixed(1)} ms`}`);
      parts.push(stats.locked === null ? 'lock ?' : stats.locked ? 'locked' : 'unlocked');
      const d = stats.desktopStatus;
      if (d) {
        parts.push(`capture ${d.captureAvailable ? 'on' : 'off'}, input ${d.inputAvailable ? 'on' : 'not confirmed'}`);
        if (d.inputError) parts.push(`input error ${d.inputError}`);
        if (d.monitorError) parts.push(`display error ${d.monitorError}`);
        if (d.monitorSwitching) parts.push('switching display');
      }
      if (!inputAllowed) parts.push('view only');
      if (status.sas) parts.push(`Ctrl+Alt+Del ${status.sas}`);
    }
    $('status').textContent = parts.join(' · ');
  };

  // Frames are decoded and drawn one after another, in order; a frame that covers the whole screen
  // makes the undecoded ones before it moot, so a page that falls behind skips instead of queueing.
  let queued = 0;
  let lastFullFrame = -1;
  let drawChain = Promise.resolve();
  let drawnInSecond = 0;
  let secondStarted = performance.now();

  const coversScreen = (f) =>
    (f.x ?? 0) === 0 && (f.y ?? 0) === 0 &&
    (f.patchWidth ?? f.width) === (f.screenWidth ?? f.width) &&
    (f.patchHeight ?? f.height) === (f.screenHeight ?? f.height);

  const drawFrame = async (frame, index, openMs) => {
    // A stopped session draws nothing more.
    if (index < lastFullFrame || session.state !== 'verified') return;
    const decodeStart = performance.now();
    const jpeg = typeof frame.jpegBase64 === 'string' ? base64Decode(frame.jpegBase64) : null;
    if (jpeg === null) return;
    let bitmap;
    try {
      bitmap = await createImageBitmap(new Blob([jpeg], { type: 'image/jpeg' }));
    } catch {
      return;
    }
    const decodeMs = performance.now() - decodeStart;
    if (session.state !== 'verified') {
      bitmap.close();
      return;
    }
    const drawStart = performance.now();
    const screenWidth = frame.screenWidth ?? frame.width;
    const screenHeight = frame.screenHeight ?? frame.height;
    if (canvas.width !== screenWidth || canvas.height !== screenHeight) {
      canvas.width = screenWidth;
      canvas.height = screenHeight;
    }
    ctx.drawImage(bitmap, frame.x ?? 0, frame.y ?? 0, frame.patchWidth ?? frame.width, frame.patchHeight ?? frame.height);
    bitmap.close();
    stats.framesDrawn += 1;
    drawnInSecond += 1;
    stats.lastFrame = { openMs, decodeMs, drawMs: performance.now() - drawStart };
  };

  const onFrame = (frame, openMs) => {
    const index = queued++;
    if (coversScreen(frame)) lastFullFrame = index;
    drawChain = drawChain.then(() => drawFrame(frame, index, openMs));
  };

  setInterval(() => {
    const now = performance.now();
    stats.fps = (drawnInSecond * 1000) / (now - secondStarted);
    drawnInSecond = 0;
    secondStarted = now;
    line();
  }, 1000);

  const setMonitors = (monitors, current) => {
    const select = $('display');
    const options = (Array.isArray(monitors) ? monitors : []).filter((m) => typeof m?.id === 'string');
    const same = options.length === select.options.length &&
      options.every((m, i) => select.options[i].value === m.id);
    if (!same) {
      select.replaceChildren(...options.map((m) => {
        const o = document.createElement('option');
        o.value = m.id;
        o.textContent = `${m.name ?? m.id} (${m.width}×${m.height})${m.isPrimary ? ' primary' : ''}`;
        return o;
      }));
    }
    if (typeof current === 'string') select.value = current;
  };

  session = new Session({
    base,
    hostDevice,
    key,
    inputAllowed,
    profile,
    checkHostKey: hostKeyChecker(hostDevice),
    onState: (state, code) => {
      setState(state);
      const controls = ['cad', 'display', 'profile'];
      for (const id of controls) $(id).disabled = state !== 'verified' || (id === 'cad' && !inputAllowed);
      if (state === 'connecting') status.text = 'Asking for a grant';
      if (state === 'handshaking') status.text = 'Securing the channel';
      if (state === 'verified') status.text = 'Verified';
      if (state === 'ended' || state === 'error') {
        status.text = state === 'ended' ? 'Session ended' : 'Stopped';
        $('stop').disabled = true;
        let text = describe(code);
        if (code === 'peer_controller_not_trusted') {
          text += ` Trust {"publicKey":"${toHex(key.publicKey)}"} through the enrollment pipe and connect again.`;
        }
        showError(code === 'stopped' ? '' : `${text} (${code})`);
      }
      line();
    },
    onVerified: (code) => {
      $('verification').textContent = code;
      canvas.focus();
    },
    onFrame,
    onPong: (rtt) => {
      stats.rttMs = rtt;
    },
    onPayload: (payload) => {
      if (payload.type === 'desktop_status') {
        stats.desktopStatus = payload;
        setMonitors(payload.monitors, payload.displayId);
      } else if (payload.type === 'desktop_state') {
        if (payload.state === 'locked' || payload.state === 'unlocked') stats.locked = payload.state === 'locked';
      } else if (payload.type === 'secure_attention_status') {
        status.sas = String(payload.state);
      }
      line();
    },
  });
  window.viewerSession = session;

  $('stop').addEventListener('click', () => session.stop());
  $('cad').addEventListener('click', () => session.secureAttention());
  $('profile').addEventListener('change', (e) => session.setProfile(e.target.value));
  $('display').addEventListener('change', (e) => session.selectDisplay(e.target.value));
  window.addEventListener('pagehide', () => session.stop());

  if (inputAllowed) wireInput(canvas, session);
  session.start();
}

function wireInput(canvas, session) {
  const held = new Set();
  const buttons = new Set();
  let pendingMove = null;
  let lastMove = null;
  let moveTimer = null;

  const position = (e) =>
    pointerPosition(e.clientX, e.clientY, contentRect(canvas.getBoundingClientRect(), canvas.width, canvas.height));
  const flushMove = () => {
    clearTimeout(moveTimer);
    moveTimer = null;
    const move = pendingMove;
    pendingMove = null;
    if (!move || (lastMove && move.x === lastMove.x && move.y === lastMove.y)) return;
    lastMove = move;
    session.sendInput({ type: 'mouse_move', x: move.x, y: move.y });
  };

  canvas.addEventListener('pointermove', (e) => {
    pendingMove = position(e) ?? pendingMove;
    if (moveTimer === null) moveTimer = setTimeout(flushMove, MOVE_EVERY_MS);
  });
  canvas.addEventListener('pointerdown', (e) => {
    const button = mouseButtonOf(e.button);
    canvas.focus();
    e.preventDefault();
    if (!button) return;
    canvas.setPointerCapture?.(e.pointerId);
    pendingMove = position(e) ?? pendingMove;
    flushMove();
    buttons.add(button);
    session.sendInput({ button, type: 'mouse_button_down' });
  });
  canvas.addEventListener('pointerup', (e) => {
    const button = mouseButtonOf(e.button);
    if (!button) return;
    pendingMove = position(e) ?? pendingMove;
    flushMove();
    buttons.delete(button);
    session.sendInput({ button, type: 'mouse_button_up' });
  });
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const delta = wheelDelta(e.deltaX, e.deltaY, e.deltaMode);
    if (delta) session.sendInput({ ...delta, type: 'mouse_wheel' });
  }, { passive: false });

  canvas.addEventListener('keydown', (e) => {
    const code = keyCodeOf(e.code);
    if (code === null) return;
    e.preventDefault();
    held.add(code);
    session.sendInput({ key_code: code, type: 'key_down' });
  });
  canvas.addEventListener('keyup', (e) => {
    const code = keyCodeOf(e.code);
    if (code === null) return;
    e.preventDefault();
    held.delete(code);
    session.sendInput({ key_code: code, type: 'key_up' });
  });
  // Leaving the canvas lets go of everything held, so nothing stays pressed on the host.
  canvas.addEventListener('blur', () => {
    for (const code of held) session.sendInput({ key_code: code, type: 'key_up' });
    for (const button of buttons) session.sendInput({ button, type: 'mouse_button_up' });
    held.clear();
    buttons.clear();
  });
}

function main() {
  let key;
  try {
    key = controllerKey();
  } catch (error) {
    setState('error');
    showError(error.message);
    return;
  }
  $('key-info').textContent = `{"publicKey":"${toHex(key.publicKey)}"}`;
  const host = params.get('host');
  if (host === null) return showHosts(key);
  if (!/^[0-9a-fA-F-]{32,64}$/.test(host)) {
    setState('error');
    showError('The host in the address is not a device identifier.');
    return;
  }
  runSession(key, host);
}

main();
