// Opens the viewer in headless Chromium and measures what the page draws:
//   node tools/viewer/scripts/measure.mjs URL [SECONDS] [SCREENSHOT.png]
// URL is a session address (…/viewer/?host=…&input=1#key=…). Prints one JSON line: frames per
// second drawn over SECONDS (default 10) after the first frame, and the median and 95th percentile
// of the per-frame open, decode and draw times sampled from window.viewerStats.
import { chromium } from 'playwright-core';

const [url, secondsText = '10', screenshot] = process.argv.slice(2);
if (!url) {
  console.error('usage: measure.mjs URL [SECONDS] [SCREENSHOT.png]');
  process.exit(2);
}
const seconds = Number(secondsText);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-dev-shm-usage'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(url);
  await page.waitForFunction(() => window.viewerStats?.framesDrawn > 0 || document.body.dataset.state === 'error',
    null, { timeout: 60000 });
  const state = await page.evaluate(() => document.body.dataset.state);
  if (state !== 'verified') throw new Error(`state ${state}: ${await page.textContent('#error')}`);
  // Samples every 20 ms; one sample per drawn frame.
  const result = await page.evaluate(async (ms) => {
    const s = window.viewerStats;
    const samples = [];
    let last = s.framesDrawn;
    const start = performance.now();
    const first = s.framesDrawn;
    while (performance.now() - start < ms) {
      await new Promise((r) => setTimeout(r, 20));
      if (s.framesDrawn !== last) {
        last = s.framesDrawn;
        samples.push({ ...s.lastFrame });
      }
    }
    return { frames: s.framesDrawn - first, elapsedMs: performance.now() - start, samples };
  }, seconds * 1000);
  const stat = (key) => {
    const v = result.samples.map((x) => x[key]).sort((a, b) => a - b);
    const at = (p) => v[Math.min(v.length - 1, Math.ceil(p * v.length) - 1)] ?? null;
    const round = (x) => (x === null ? null : Math.round(x * 10) / 10);
    return { median: round(at(0.5)), p95: round(at(0.95)) };
  };
  if (screenshot) await page.screenshot({ path: screenshot });
  console.log(JSON.stringify({
    fps: Math.round((result.frames / result.elapsedMs) * 1e5) / 100,
    frames: result.frames,
    seconds: Math.round(result.elapsedMs) / 1000,
    openMs: stat('openMs'),
    decodeMs: stat('decodeMs'),
    drawMs: stat('drawMs'),
    status: await page.textContent('#status'),
  }));
} finally {
  await browser.close();
}
