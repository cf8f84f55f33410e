// PNG pictures the page tests make for themselves: 8-bit RGBA, written without any image library.
import { crc32, deflateSync } from "node:zlib";

function chunk(kind, data) {
  const body = Buffer.concat([Buffer.from(kind, "latin1"), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const sum = Buffer.alloc(4);
  sum.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, sum]);
}

/**
 * A `width` × `height` RGBA picture, blank, with its rows as PNG stores them before compression (each
 * row a filter byte, 0, then 4 bytes a pixel). `set(x, y, [r, g, b, a])` paints a pixel; `png()` gives
 * the file's bytes.
 */
export function rgbaPicture(width, height) {
  const stride = 1 + width * 4;
  const raw = Buffer.alloc(stride * height);
  return {
    set(x, y, rgba) {
      raw.set(rgba, y * stride + 1 + x * 4);
    },
    png() {
      const header = Buffer.alloc(13);
      header.writeUInt32BE(width, 0);
      header.writeUInt32BE(height, 4);
      header.set([8, 6, 0, 0, 0], 8);
      return Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        chunk("IHDR", header),
        chunk("IDAT", deflateSync(raw, { level: 1 })),
        chunk("IEND", Buffer.alloc(0)),
      ]);
    },
  };
}
