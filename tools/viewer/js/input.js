// Browser input as the host takes it: Windows virtual-key codes (1 to 255) for keys, pointer
// positions as fractions of the displayed stream (0 to 1), and wheel deltas in Windows wheel units
// (120 a notch, positive away from the user). Every value sent is inside the range the host
// accepts: an event it cannot decode would end the session.

const KEYS = {
  Backspace: 0x08, Tab: 0x09, Enter: 0x0d, NumpadEnter: 0x0d, Pause: 0x13, CapsLock: 0x14,
  Escape: 0x1b, Space: 0x20, PageUp: 0x21, PageDown: 0x22, End: 0x23, Home: 0x24,
  ArrowLeft: 0x25, ArrowUp: 0x26, ArrowRight: 0x27, ArrowDown: 0x28, PrintScreen: 0x2c,
  Insert: 0x2d, Delete: 0x2e, MetaLeft: 0x5b, MetaRight: 0x5c, OSLeft: 0x5b, OSRight: 0x5c,
  ContextMenu: 0x5d, NumpadMultiply: 0x6a, NumpadAdd: 0x6b, NumpadSubtract: 0x6d,
  NumpadDecimal: 0x6e, NumpadDivide: 0x6f, NumLock: 0x90, ScrollLock: 0x91,
  ShiftLeft: 0xa0, ShiftRight: 0xa1, ControlLeft: 0xa2, ControlRight: 0xa3, AltLeft: 0xa4,
  AltRight: 0xa5, AudioVolumeMute: 0xad, AudioVolumeDown: 0xae, AudioVolumeUp: 0xaf,
  MediaTrackNext: 0xb0, MediaTrackPrevious: 0xb1, MediaStop: 0xb2, MediaPlayPause: 0xb3,
  Semicolon: 0xba, Equal: 0xbb, Comma: 0xbc, Minus: 0xbd, Period: 0xbe, Slash: 0xbf,
  Backquote: 0xc0, BracketLeft: 0xdb, Backslash: 0xdc, BracketRight: 0xdd, Quote: 0xde,
  IntlBackslash: 0xe2,
};

// The virtual-key code of a KeyboardEvent.code (the physical key, whatever the local layout), or
// null for a key the host has no code for.
export function keyCodeOf(code) {
  if (typeof code !== 'string') return null;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].charCodeAt(0);
  m = /^Digit([0-9])$/.exec(code);
  if (m) return 0x30 + Number(m[1]);
  m = /^Numpad([0-9])$/.exec(code);
  if (m) return 0x60 + Number(m[1]);
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return 0x6f + Number(m[1]);
  return Object.hasOwn(KEYS, code) ? KEYS[code] : null;
}

const clampUnit = (v) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

// The pointer as a fraction of the element's box (rect: {left, top, width, height}).
export function pointerPosition(clientX, clientY, rect) {
  if (!(rect.width > 0 && rect.height > 0)) return null;
  return { x: clampUnit((clientX - rect.left) / rect.width), y: clampUnit((clientY - rect.top) / rect.height) };
}

export function mouseButtonOf(button) {
  return ['left', 'middle', 'right'][button] ?? null;
}

const WHEEL_NOTCH = 120;
const MAX_WHEEL = 10000;
// Browser wheel deltas per notch: pixels (deltaMode 0), lines (1), pages (2).
const PER_NOTCH = [100, 3, 1];

// {delta_x, delta_y} in wheel units, or null for no movement. A browser's positive deltaY scrolls
// down, a Windows wheel's positive delta scrolls up.
export function wheelDelta(deltaX, deltaY, deltaMode) {
  const per = PER_NOTCH[deltaMode] ?? PER_NOTCH[0];
  const convert = (d) => {
    const v = Math.round((Number.isFinite(d) ? d : 0) / per * WHEEL_NOTCH);
    return Math.min(MAX_WHEEL, Math.max(-MAX_WHEEL, v)) || 0;
  };
  const delta = { delta_x: convert(deltaX), delta_y: -convert(deltaY) || 0 };
  return delta.delta_x === 0 && delta.delta_y === 0 ? null : delta;
}

// The box the picture fills inside an element of box `rect` that shows a width x height picture
// with object-fit: contain (centred, aspect kept).
export function contentRect(rect, width, height) {
  if (!(width > 0 && height > 0 && rect.width > 0 && rect.height > 0)) return rect;
  const scale = Math.min(rect.width / width, rect.height / height);
  const w = width * scale;
  const h = height * scale;
  return { left: rect.left + (rect.width - w) / 2, top: rect.top + (rect.height - h) / 2, width: w, height: h };
}
