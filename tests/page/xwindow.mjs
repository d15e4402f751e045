// The product's own window (GTK + WebKitGTK) on the world's X display, seen
// and driven as a user would: its pixels, and keys and clicks through
// xdotool. WebKitGTK offers no way in for a test driver, so what the page
// shows is read from its colours.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { sleep, until } from './harness.mjs';

const run = promisify(execFile);

export const LOGIN_BLUE = [0x33, 0x7a, 0xb7];  // btn-primary: the login page has been drawn

export async function openWindow(world) {
  const env = { ...process.env, DISPLAY: world.display };
  const x = async (cmd, ...args) => (await run(cmd, args, { env })).stdout;
  const win = (await x('xdotool', 'search', '--sync', '--onlyvisible', '--name', '^Orvalis$')).trim().split('\n')[0];

  // The window's pixels, from an XWD dump (ZPixmap, 24 or 32 bits a pixel).
  async function screenshot() {
    const file = path.join(world.tmp, 'shot.xwd');
    await x('xwd', '-silent', '-id', win, '-out', file);
    const b = fs.readFileSync(file);
    const u32 = (i) => b.readUInt32BE(i * 4);
    const [headerSize, , format, , width, height, , byteOrder, , , , bitsPerPixel, bytesPerLine] =
      Array.from({ length: 13 }, (_, i) => u32(i));
    const [redMask, greenMask, blueMask] = [u32(14), u32(15), u32(16)];
    const ncolors = u32(19);
    assert.equal(format, 2, 'xwd: ZPixmap expected');
    const data = headerSize + ncolors * 12;
    const bytes = bitsPerPixel / 8;
    const shift = (m) => Math.log2(m & -m);
    const pixel = (px, py) => {
      const at = data + py * bytesPerLine + px * bytes;
      let v = 0;
      for (let k = 0; k < bytes; k++) {
        v += b[at + k] * 2 ** (8 * (byteOrder === 0 ? k : bytes - 1 - k));
      }
      return [(v & redMask) >>> shift(redMask), (v & greenMask) >>> shift(greenMask), (v & blueMask) >>> shift(blueMask)];
    };
    return { width, height, pixel };
  }

  async function click(px, py, button = 1) {
    await x('xdotool', 'mousemove', '--window', win, String(Math.round(px)), String(Math.round(py)), 'click', String(button));
  }

  // Logs in through the login page's fields, with keys.
  async function loginByKeys(username = 'Tester', password = 'secret') {
    await until(async () => areasOf(await screenshot(), LOGIN_BLUE).length > 0, 30000, 'the login page to be drawn');
    // Keys go to the window under the pointer; the page focuses the user name.
    await x('xdotool', 'mousemove', '--window', win, '400', '5');
    await x('xdotool', 'windowfocus', win);
    await x('xdotool', 'type', '--delay', '30', username);
    await x('xdotool', 'key', 'Tab');
    await x('xdotool', 'type', '--delay', '30', password);
    await x('xdotool', 'key', 'Return');
    await world.client.waitLine(new RegExp(`\\[ui\\] logged in as ${username}`));
  }

  // The areas of each colour, from two screenshots that agree: never from
  // a page still drawing or still in its smooth scroll, which takes its
  // time on a busy machine. The pointer is moved off the page first, so
  // that nothing shows its hover colour.
  async function settledAreas(colours, minPixels) {
    await x('xdotool', 'mousemove', '--window', win, '400', '5');
    const shot = async () => {
      const s = await screenshot();
      return colours.map((rgb) => areasOf(s, rgb, minPixels));
    };
    const first = await shot();
    await sleep(300);
    const second = await shot();
    return JSON.stringify(first) === JSON.stringify(second) ? second : null;
  }

  return { win, x, screenshot, click, loginByKeys, settledAreas };
}

// Bounding boxes of the areas of one exact colour of at least minPixels
// pixels, top to bottom.
export function areasOf(shot, rgb, minPixels = 100) {
  const { width, height } = shot;
  const hit = new Uint8Array(width * height);
  for (let py = 0; py < height; py++) {
    for (let px = 0; px < width; px++) {
      const [r, g, b] = shot.pixel(px, py);
      hit[py * width + px] = r === rgb[0] && g === rgb[1] && b === rgb[2] ? 1 : 0;
    }
  }
  const boxes = [];
  for (let i = 0; i < hit.length; i++) {
    if (hit[i] !== 1) continue;
    const box = { x0: width, y0: height, x1: 0, y1: 0, n: 0 };
    const todo = [i];
    hit[i] = 2;
    while (todo.length) {
      const j = todo.pop();
      const px = j % width;
      const py = (j - px) / width;
      Object.assign(box, { x0: Math.min(box.x0, px), y0: Math.min(box.y0, py), x1: Math.max(box.x1, px), y1: Math.max(box.y1, py), n: box.n + 1 });
      for (const k of [px > 0 ? j - 1 : -1, px < width - 1 ? j + 1 : -1, j - width, j + width]) {
        if (k >= 0 && k < hit.length && hit[k] === 1) {
          hit[k] = 2;
          todo.push(k);
        }
      }
    }
    if (box.n >= minPixels) boxes.push(box);
  }
  return boxes.sort((a, b) => a.y0 - b.y0 || a.x0 - b.x0);
}
