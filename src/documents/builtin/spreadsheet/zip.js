// ZIP packages read from the central directory (ZIP64 included) and written
// back with the untouched entries' compressed bytes kept as they were.
// Compression is the web engine's own "deflate-raw" stream.

export const TOO_OLD = "This system's web view is too old to open workbooks here.";

export function hasCompressionStreams() {
  try {
    new DecompressionStream("deflate-raw");
    new CompressionStream("deflate-raw");
    return true;
  } catch {
    return false;
  }
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

async function pump(bytes, transform) {
  const stream = new Blob([bytes]).stream().pipeThrough(transform);
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

const bad = (why) => new Error("This file is not a workbook Quillmere can open (" + why + ").");

function u16(b, at) {
  if (at + 2 > b.length) throw bad("truncated");
  return b[at] | (b[at + 1] << 8);
}
function u32(b, at) {
  if (at + 4 > b.length) throw bad("truncated");
  return (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;
}
function u64(b, at) {
  const value = u32(b, at) + u32(b, at + 4) * 0x100000000;
  if (!Number.isSafeInteger(value)) throw bad("ZIP64 size out of range");
  return value;
}

function findEnd(b) {
  for (let at = b.length - 22; at >= Math.max(0, b.length - 22 - 65535); at--) {
    if (u32(b, at) === 0x06054b50) return at;
  }
  throw bad("no end of central directory");
}

// The entries in central-directory order: {name, nameBytes, method, flags,
// crc, size, compressedSize, time, date, data (the compressed bytes)}.
export function readZip(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  const end = findEnd(b);
  let count = u16(b, end + 10);
  let cdSize = u32(b, end + 12);
  let cdOffset = u32(b, end + 16);
  if (count === 0xffff || cdSize === 0xffffffff || cdOffset === 0xffffffff) {
    const locator = end - 20;
    if (locator < 0 || u32(b, locator) !== 0x07064b50) throw bad("ZIP64 locator missing");
    const record = u64(b, locator + 8);
    if (u32(b, record) !== 0x06064b50) throw bad("ZIP64 end record missing");
    count = u64(b, record + 32);
    cdSize = u64(b, record + 40);
    cdOffset = u64(b, record + 48);
  }
  if (cdOffset + cdSize > b.length) throw bad("central directory out of range");
  const decoder = new TextDecoder();
  const entries = [];
  let at = cdOffset;
  for (let i = 0; i < count; i++) {
    if (u32(b, at) !== 0x02014b50) throw bad("broken central directory");
    const flags = u16(b, at + 8);
    const method = u16(b, at + 10);
    let compressedSize = u32(b, at + 20);
    let size = u32(b, at + 24);
    const nameLength = u16(b, at + 28);
    const extraLength = u16(b, at + 30);
    const commentLength = u16(b, at + 32);
    let localOffset = u32(b, at + 42);
    const nameBytes = b.slice(at + 46, at + 46 + nameLength);
    // ZIP64 extra field: the 64-bit values of the fields that hold 0xFFFFFFFF, in this order.
    let extra = at + 46 + nameLength;
    const extraEnd = extra + extraLength;
    while (extra + 4 <= extraEnd) {
      const id = u16(b, extra);
      const len = u16(b, extra + 2);
      if (id === 0x0001) {
        let p = extra + 4;
        if (size === 0xffffffff) { size = u64(b, p); p += 8; }
        if (compressedSize === 0xffffffff) { compressedSize = u64(b, p); p += 8; }
        if (localOffset === 0xffffffff) { localOffset = u64(b, p); p += 8; }
      }
      extra += 4 + len;
    }
    if (flags & 1) throw bad("encrypted entries");
    if (u32(b, localOffset) !== 0x04034b50) throw bad("broken local header");
    const dataStart = localOffset + 30 + u16(b, localOffset + 26) + u16(b, localOffset + 28);
    if (dataStart + compressedSize > b.length) throw bad("entry out of range");
    entries.push({
      name: decoder.decode(nameBytes),
      nameBytes,
      method,
      flags,
      crc: u32(b, at + 16),
      size,
      compressedSize,
      time: u16(b, at + 12),
      date: u16(b, at + 14),
      data: b.subarray(dataStart, dataStart + compressedSize),
    });
    at = extraEnd + commentLength;
  }
  return entries;
}

// The entry's uncompressed bytes, checked against its CRC-32.
export async function inflate(entry) {
  let out;
  if (entry.method === 0) out = entry.data.slice();
  else if (entry.method === 8) out = await pump(entry.data, new DecompressionStream("deflate-raw"));
  else throw bad("compression method " + entry.method);
  if (out.length !== entry.size || crc32(out) !== entry.crc) throw bad(entry.name + " is damaged");
  return out;
}

// A new entry for `name` with these uncompressed bytes.
export async function deflateEntry(name, bytes, like) {
  const data = await pump(bytes, new CompressionStream("deflate-raw"));
  const nameBytes = new TextEncoder().encode(name);
  return {
    name,
    nameBytes,
    method: 8,
    flags: like ? like.flags & 0x0800 : 0x0800,
    crc: crc32(bytes),
    size: bytes.length,
    compressedSize: data.length,
    time: like ? like.time : 0,
    date: like ? like.date : 0x21, // 1980-01-01
    data,
  };
}

// The package bytes. Sizes are written in the local headers, so the data
// descriptor flag is cleared; workbooks stay far below the ZIP64 sizes.
export function writeZip(entries) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const e of entries) {
    if (e.size > 0xfffffffe || e.compressedSize > 0xfffffffe || offset > 0xfffffffe) {
      throw new Error("The workbook is too large to save.");
    }
    const flags = e.flags & ~0x0008;
    const local = new Uint8Array(30 + e.nameBytes.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034b50, true);
    lv.setUint16(4, 20, true);
    lv.setUint16(6, flags, true);
    lv.setUint16(8, e.method, true);
    lv.setUint16(10, e.time, true);
    lv.setUint16(12, e.date, true);
    lv.setUint32(14, e.crc, true);
    lv.setUint32(18, e.compressedSize, true);
    lv.setUint32(22, e.size, true);
    lv.setUint16(26, e.nameBytes.length, true);
    local.set(e.nameBytes, 30);
    parts.push(local, e.data);

    const record = new Uint8Array(46 + e.nameBytes.length);
    const cv = new DataView(record.buffer);
    cv.setUint32(0, 0x02014b50, true);
    cv.setUint16(4, 20, true);
    cv.setUint16(6, 20, true);
    cv.setUint16(8, flags, true);
    cv.setUint16(10, e.method, true);
    cv.setUint16(12, e.time, true);
    cv.setUint16(14, e.date, true);
    cv.setUint32(16, e.crc, true);
    cv.setUint32(20, e.compressedSize, true);
    cv.setUint32(24, e.size, true);
    cv.setUint16(28, e.nameBytes.length, true);
    cv.setUint32(42, offset, true);
    record.set(e.nameBytes, 46);
    central.push(record);
    offset += local.length + e.data.length;
  }
  if (entries.length > 0xfffe) throw new Error("The workbook is too large to save.");
  const cdSize = central.reduce((n, r) => n + r.length, 0);
  const end = new Uint8Array(22);
  const ev = new DataView(end.buffer);
  ev.setUint32(0, 0x06054b50, true);
  ev.setUint16(8, entries.length, true);
  ev.setUint16(10, entries.length, true);
  ev.setUint32(12, cdSize, true);
  ev.setUint32(16, offset, true);
  const out = new Uint8Array(offset + cdSize + 22);
  let at = 0;
  for (const p of [...parts, ...central, end]) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
