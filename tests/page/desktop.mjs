// The desktop around the product's window, made up for a test: what the
// system's opener is asked for, and the icon theme that holds the
// packaged icon.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { sourceDir } from './harness.mjs';

// A private data folder whose default handler of web addresses records each
// address it is handed, one a line, instead of starting a browser. GIO
// picks the handler by mimeapps.list; returns the environment for the
// client and the record's path.
export function recordingOpener(dir) {
  const apps = path.join(dir, 'share', 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const record = path.join(dir, 'opened');
  const recorder = path.join(dir, 'record-opened');
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$*" >>'${record}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(apps, 'orvalis-test-opener.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recording opener', `Exec=${recorder} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;', 'NoDisplay=true', '',
  ].join('\n'));
  fs.writeFileSync(path.join(apps, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=orvalis-test-opener.desktop',
    'x-scheme-handler/https=orvalis-test-opener.desktop', 'text/html=orvalis-test-opener.desktop', '',
  ].join('\n'));
  return {
    dir,
    env: { XDG_DATA_HOME: path.join(dir, 'share') },
    opened: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8') : ''),
  };
}

// A data folder whose hicolor theme holds an "orvalis" icon: the packaged
// one, as the Debian package installs it, or (stock) GTK's generic
// application icon under that name.
export const STOCK_ICON = '/usr/share/icons/Adwaita/48x48/mimetypes/application-x-executable.png';
export function iconTheme(dir, { stock = false } = {}) {
  const apps = path.join(dir, 'share', 'icons', 'hicolor', stock ? '48x48' : 'scalable', 'apps');
  fs.mkdirSync(apps, { recursive: true });
  if (stock) fs.copyFileSync(STOCK_ICON, path.join(apps, 'orvalis.png'));
  else fs.copyFileSync(path.join(sourceDir, 'packaging', 'orvalis.svg'), path.join(apps, 'orvalis.svg'));
  return path.join(dir, 'share');
}

// The packaged icon drawn at size x size by librsvg (rsvg-convert), as RGBA
// bytes, row by row: what the window's icon must show.
export function renderedIcon(size) {
  const png = execFileSync('rsvg-convert', ['-w', String(size), '-h', String(size), '-f', 'png',
    path.join(sourceDir, 'packaging', 'orvalis.svg')]);
  return decodePng(png);
}

// An 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes) to its bytes.
function decodePng(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const data = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[9] !== 6 || data[12] !== 0) throw new Error('not an 8-bit RGBA PNG');
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= 4 ? out[y * stride + i - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= 4 && y > 0 ? out[(y - 1) * stride + i - 4] : 0;
      let v;
      switch (filter) {
        case 0: v = x; break;
        case 1: v = x + a; break;
        case 2: v = x + b; break;
        case 3: v = x + ((a + b) >> 1); break;
        case 4: {
          const p = a + b - c;
          const pa = Math.abs(p - a);
          const pb = Math.abs(p - b);
          const pc = Math.abs(p - c);
          v = x + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
          break;
        }
        default: throw new Error(`PNG filter ${filter}`);
      }
      out[y * stride + i] = v & 0xff;
    }
  }
  return { width, height, rgba: out };
}
