#!/usr/bin/env node
// An X window dump (xwd, ZPixmap of 24 or 32 bits a pixel) as a PNG, for the
// screenshots under docs/ (Debian has no xwd-to-PNG converter short of
// ImageMagick or netpbm):
//   xwd -silent -id WINDOW | node scripts/xwd-png.mjs OUT.png [X Y W H]
// The optional rectangle crops the dump.
import fs from 'node:fs';
import zlib from 'node:zlib';

const [out, ...crop] = process.argv.slice(2);
const b = fs.readFileSync(0);
const u32 = (i) => b.readUInt32BE(i * 4);
const [headerSize, , format, , width, height, , byteOrder, , , , bitsPerPixel, bytesPerLine] =
  Array.from({ length: 13 }, (_, i) => u32(i));
const [redMask, greenMask, blueMask] = [u32(14), u32(15), u32(16)];
if (format !== 2 || (bitsPerPixel !== 24 && bitsPerPixel !== 32)) throw new Error('xwd: a 24 or 32 bit ZPixmap expected');
const data = headerSize + u32(19) * 12;
const bytes = bitsPerPixel / 8;
const shift = (m) => Math.log2(m & -m);
const [cx, cy, cw, ch] = crop.length === 4 ? crop.map(Number) : [0, 0, width, height];

const raw = Buffer.alloc((cw * 3 + 1) * ch);
for (let y = 0; y < ch; y++) {
  raw[y * (cw * 3 + 1)] = 0;  // no filter
  for (let x = 0; x < cw; x++) {
    const at = data + (cy + y) * bytesPerLine + (cx + x) * bytes;
    let v = 0;
    for (let k = 0; k < bytes; k++) v += b[at + k] * 2 ** (8 * (byteOrder === 0 ? k : bytes - 1 - k));
    const o = y * (cw * 3 + 1) + 1 + x * 3;
    raw[o] = (v & redMask) >>> shift(redMask);
    raw[o + 1] = (v & greenMask) >>> shift(greenMask);
    raw[o + 2] = (v & blueMask) >>> shift(blueMask);
  }
}
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc = (buf) => {
  let c = 0xffffffff;
  for (const x of buf) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, body) => {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, tail]);
};
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(cw, 0);
ihdr.writeUInt32BE(ch, 4);
ihdr[8] = 8;  // bits per channel
ihdr[9] = 2;  // RGB
fs.writeFileSync(out, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]));
