// Drives the browser viewer in headless Chromium for viewer_test.cpp: opens the page, watches it
// verify and draw, uses it (a click, a key, Ctrl+Alt+Del), lets the server end the grant, and
// opens the page once more with a key the machine does not trust, and once more to see the server
// go away under it.
// What it sees goes to standard output as JSON lines; the C++ test judges them.
//
//   node viewer_browser.mjs '{"url":…,"viewerDir":…,"outDir":…,"inputLog":…,"sasJournal":…}'
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const config = JSON.parse(process.argv[2]);
const require = createRequire(path.join(config.viewerDir, 'package.json'));
const { chromium } = require('playwright-core');

const emit = (event, fields = {}) => process.stdout.write(`${JSON.stringify({ event, ...fields })}\n`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const read = (file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
};
// Waits (bounded) until `done()` holds; false when the time ran out.
async function until(done, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await done()) return true;
    await sleep(50);
  }
  return false;
}

const handshake = {};
let sessionId = null;
let grant = null;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-dev-shm-usage'],
  timeout: 30000,
});
const pageErrors = [];
try {
  const page = await browser.newPage({ viewport: { width: 1440, height: 960 } });
  page.setDefaultTimeout(30000);
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') pageErrors.push(m.text());
  });
  // The handshake as it went over the relay, to recompute the host's verification code.
  page.on('websocket', (ws) => {
    const m = /\/v2\/controller\/sessions\/([^/]+)\/signaling$/.exec(ws.url());
    if (m) sessionId = decodeURIComponent(m[1]);
    const note = (text) => {
      let p;
      try {
        p = JSON.parse(text).payload;
      } catch {
        return;
      }
      if (p && p.type === 'secure_handshake' && !(p.step in handshake)) handshake[p.step] = p.data;
    };
    ws.on('framesent', (f) => note(f.payload));
    ws.on('framereceived', (f) => note(f.payload));
  });
  page.on('response', async (r) => {
    if (r.request().method() === 'POST' && /\/v2\/controller\/grants$/.test(r.url()) && r.ok()) {
      try {
        grant = await r.json();
      } catch {}
    }
  });

  const state = () => page.evaluate(() => document.body.dataset.state);
  const text = (selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? '', selector);
  const stats = () => page.evaluate(() => JSON.parse(JSON.stringify(window.viewerStats ?? {})));

  await page.goto(config.url);
  await until(async () => ['verified', 'ended', 'error'].includes(await state()), 45000);
  emit('verified', {
    state: await state(),
    code: await text('#verification'),
    error: await text('#error'),
    sessionId,
    controllerDevice: grant?.controllerDevice?.id ?? null,
    handshake,
  });
  if ((await state()) !== 'verified') throw new Error(`the page did not verify: ${await text('#error')}`);

  // Frames drawn; the canvas read back and held against the worker's test pattern.
  await until(async () => (await stats()).framesDrawn >= 25, 30000);
  const before = await stats();
  const t0 = Date.now();
  await sleep(3000);
  const after = await stats();
  const pattern = await page.evaluate(() => {
    const screen = document.getElementById('screen');
    const copy = document.createElement('canvas');
    copy.width = screen.width;
    copy.height = screen.height;
    const g = copy.getContext('2d');
    g.drawImage(screen, 0, 0);
    const { data, width, height } = g.getImageData(0, 0, copy.width, copy.height);
    const at = (x, y) => {
      const i = (Math.floor(y) * width + Math.floor(x)) * 4;
      return [data[i], data[i + 1], data[i + 2]];
    };
    // Primary display: eight vertical bands of (32 b, 255 - 32 b, 0). Three rows per band, so a
    // moving bar or the pointer can spoil one sample but not the band.
    let bands = 0;
    for (let b = 0; b < 8; ++b) {
      const want = [32 * b, 255 - 32 * b, 0];
      let hits = 0;
      for (const fy of [0.2, 0.4, 0.7]) {
        const got = at(((b + 0.5) * width) / 8, fy * height);
        if (got.every((v, k) => Math.abs(v - want[k]) <= 40)) ++hits;
      }
      if (hits >= 2) ++bands;
    }
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] > 30) ++lit;
    return { width, height, bands, litShare: lit / (width * height), png: screen.toDataURL('image/png') };
  });
  fs.writeFileSync(path.join(config.outDir, 'canvas.png'), Buffer.from(pattern.png.split(',')[1], 'base64'));
  await page.screenshot({ path: path.join(config.outDir, 'viewer.png') });
  emit('frames', {
    framesDrawn: after.framesDrawn,
    fps: ((after.framesDrawn - before.framesDrawn) * 1000) / (Date.now() - t0),
    pageFps: after.fps,
    rttMs: after.rttMs,
    lastFrame: after.lastFrame,
    desktopStatus: after.desktopStatus ?? null,
    width: pattern.width,
    height: pattern.height,
    bands: pattern.bands,
    litShare: pattern.litShare,
  });

  // A click and a key on the canvas reach the worker's input log.
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
  await page.locator('#screen').focus();
  await page.keyboard.press('KeyG');
  const inputSeen = await until(() => {
    const log = read(config.inputLog);
    return log.includes('MouseButtonDown') && log.includes('KeyDown');
  }, 10000);
  // Ctrl+Alt+Del reaches the secure attention journal.
  await page.click('#cad');
  const sasSeen = await until(() => read(config.sasJournal).trim() !== '', 10000);
  emit('used', { input: inputSeen, secureAttention: sasSeen });

  // The server ends the grant: the page says so and stops.
  const ended = await fetch(new URL(`/v2/controller/grants/${sessionId}/end`, config.url), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: '{}',
  });
  await until(async () => ['ended', 'error'].includes(await state()), 10000);
  await sleep(500);
  emit('ended', {
    status: ended.status,
    state: await state(),
    error: await text('#error'),
    statusLine: await text('#status'),
  });

  // A page whose key the machine does not trust is told so and draws nothing.
  if (config.untrustedUrl) {
    const other = await browser.newPage({ viewport: { width: 1440, height: 960 } });
    other.on('pageerror', (e) => pageErrors.push(String(e)));
    await other.goto(config.untrustedUrl);
    const final = () => other.evaluate(() => document.body.dataset.state);
    await until(async () => ['verified', 'ended', 'error'].includes(await final()), 45000);
    emit('untrusted', {
      state: await final(),
      error: await other.evaluate(() => document.querySelector('#error')?.textContent ?? ''),
      framesDrawn: await other.evaluate(() => window.viewerStats?.framesDrawn ?? 0),
    });
  }

  // The server goes away under a verified page: the page says so and stops drawing.
  if (config.serverPid) {
    const last = await browser.newPage({ viewport: { width: 1440, height: 960 } });
    last.on('pageerror', (e) => pageErrors.push(String(e)));
    await last.goto(config.url);
    const final = () => last.evaluate(() => document.body.dataset.state);
    await until(async () => ['verified', 'ended', 'error'].includes(await final()), 45000);
    const before = await final();
    process.kill(config.serverPid, 'SIGKILL');
    await until(async () => ['ended', 'error'].includes(await final()), 15000);
    const drawn = await last.evaluate(() => window.viewerStats?.framesDrawn ?? 0);
    await sleep(1000);
    emit('serverGone', {
      before,
      state: await final(),
      error: await last.evaluate(() => document.querySelector('#error')?.textContent ?? ''),
      framesAfter: (await last.evaluate(() => window.viewerStats?.framesDrawn ?? 0)) - drawn,
    });
  }
} catch (e) {
  emit('failure', { message: String(e?.stack ?? e) });
} finally {
  emit('done', { pageErrors });
  await browser.close();
}
