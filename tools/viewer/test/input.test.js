// Browser input mapped to what the host accepts; a value outside its ranges would end the session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { contentRect, keyCodeOf, mouseButtonOf, pointerPosition, wheelDelta } from '../js/input.js';

test('key codes', () => {
  const table = [
    ['KeyA', 0x41], ['KeyZ', 0x5a], ['Digit0', 0x30], ['Digit9', 0x39], ['F1', 0x70], ['F12', 0x7b],
    ['F24', 0x87], ['Numpad5', 0x65], ['Enter', 0x0d], ['NumpadEnter', 0x0d], ['Escape', 0x1b],
    ['ShiftLeft', 0xa0], ['ControlRight', 0xa3], ['AltRight', 0xa5], ['MetaLeft', 0x5b],
    ['Delete', 0x2e], ['ArrowUp', 0x26], ['Semicolon', 0xba], ['IntlBackslash', 0xe2],
    ['F25', null], ['Fn', null], ['KeyAA', null], ['toString', null], ['', null], [undefined, null],
  ];
  for (const [code, vk] of table) assert.equal(keyCodeOf(code), vk, String(code));
});

test('pointer, buttons and wheel stay inside the accepted ranges', () => {
  const rect = { left: 10, top: 20, width: 200, height: 100 };
  assert.deepEqual(pointerPosition(110, 70, rect), { x: 0.5, y: 0.5 });
  assert.deepEqual(pointerPosition(-50, 500, rect), { x: 0, y: 1 });
  assert.equal(pointerPosition(0, 0, { left: 0, top: 0, width: 0, height: 0 }), null);
  // A 16:9 picture in a square box is letterboxed top and bottom.
  assert.deepEqual(contentRect({ left: 0, top: 0, width: 160, height: 160 }, 1600, 900), { left: 0, top: 35, width: 160, height: 90 });

  assert.deepEqual([0, 1, 2, 3].map(mouseButtonOf), ['left', 'middle', 'right', null]);

  assert.deepEqual(wheelDelta(0, 100, 0), { delta_x: 0, delta_y: -120 });
  assert.deepEqual(wheelDelta(0, -3, 1), { delta_x: 0, delta_y: 120 });
  assert.deepEqual(wheelDelta(1e9, -1e9, 0), { delta_x: 10000, delta_y: 10000 });
  assert.equal(wheelDelta(0, 0, 0), null);
  assert.equal(wheelDelta(NaN, 0.1, 0), null);
});
