// An incremental MD5 (RFC 1321) that allocates nothing per block. spark-md5 builds a small array
// for every 64-byte block; hashing a 100 MB book that way left WebKit's web process three times
// the file's size larger before its collector caught up, where the upload should cost a few chunks.
// The four step functions, each written out once: the 64 steps below are unrolled with their
// constants, several times faster than a loop that picks function, word and shift per step.
const rotate = (n: number, s: number, b: number) => (((n << s) | (n >>> (32 - s))) + b) | 0;
const ff = (a: number, b: number, c: number, d: number, x: number, s: number, t: number) =>
  rotate((a + ((b & c) | (~b & d)) + x + t) | 0, s, b);
const gg = (a: number, b: number, c: number, d: number, x: number, s: number, t: number) =>
  rotate((a + ((b & d) | (c & ~d)) + x + t) | 0, s, b);
const hh = (a: number, b: number, c: number, d: number, x: number, s: number, t: number) =>
  rotate((a + (b ^ c ^ d) + x + t) | 0, s, b);
const ii = (a: number, b: number, c: number, d: number, x: number, s: number, t: number) =>
  rotate((a + (c ^ (b | ~d)) + x + t) | 0, s, b);

export class Md5 {
  private readonly state = Int32Array.of(0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476);
  private readonly block = new Uint8Array(64);
  private readonly words = new Int32Array(16);
  private filled = 0;
  private length = 0;

  /** Adds bytes; the caller may reuse `bytes` afterwards. */
  append(bytes: Uint8Array): this {
    this.length += bytes.byteLength;
    let at = 0;
    if (this.filled > 0) {
      const take = Math.min(64 - this.filled, bytes.byteLength);
      this.block.set(bytes.subarray(0, take), this.filled);
      this.filled += take;
      at = take;
      if (this.filled < 64) return this;
      this.cycle(this.block, 0);
      this.filled = 0;
    }
    for (; at + 64 <= bytes.byteLength; at += 64) this.cycle(bytes, at);
    if (at < bytes.byteLength) {
      this.block.set(bytes.subarray(at), 0);
      this.filled = bytes.byteLength - at;
    }
    return this;
  }

  /** The hex digest; the hasher is spent afterwards. */
  end(): string {
    const bits = this.length * 8;
    const tail = new Uint8Array(this.filled < 56 ? 64 - this.filled : 128 - this.filled);
    tail[0] = 0x80;
    const view = new DataView(tail.buffer);
    view.setUint32(tail.length - 8, bits >>> 0, true);
    view.setUint32(tail.length - 4, Math.floor(bits / 2 ** 32), true);
    const length = this.length;
    this.append(tail);
    this.length = length;
    let hex = "";
    for (let i = 0; i < 4; i++)
      for (let b = 0; b < 4; b++) hex += ((this.state[i]! >>> (b * 8)) & 0xff).toString(16).padStart(2, "0");
    return hex;
  }

  private cycle(bytes: Uint8Array, at: number): void {
    const x = this.words;
    for (let i = 0; i < 16; i++) {
      const o = at + i * 4;
      x[i] = bytes[o]! | (bytes[o + 1]! << 8) | (bytes[o + 2]! << 16) | (bytes[o + 3]! << 24);
    }
    const state = this.state;
    let a = state[0]!;
    let b = state[1]!;
    let c = state[2]!;
    let d = state[3]!;
    a = ff(a, b, c, d, x[0]!, 7, -680876936);
    d = ff(d, a, b, c, x[1]!, 12, -389564586);
    c = ff(c, d, a, b, x[2]!, 17, 606105819);
    b = ff(b, c, d, a, x[3]!, 22, -1044525330);
    a = ff(a, b, c, d, x[4]!, 7, -176418897);
    d = ff(d, a, b, c, x[5]!, 12, 1200080426);
    c = ff(c, d, a, b, x[6]!, 17, -1473231341);
    b = ff(b, c, d, a, x[7]!, 22, -45705983);
    a = ff(a, b, c, d, x[8]!, 7, 1770035416);
    d = ff(d, a, b, c, x[9]!, 12, -1958414417);
    c = ff(c, d, a, b, x[10]!, 17, -42063);
    b = ff(b, c, d, a, x[11]!, 22, -1990404162);
    a = ff(a, b, c, d, x[12]!, 7, 1804603682);
    d = ff(d, a, b, c, x[13]!, 12, -40341101);
    c = ff(c, d, a, b, x[14]!, 17, -1502002290);
    b = ff(b, c, d, a, x[15]!, 22, 1236535329);
    a = gg(a, b, c, d, x[1]!, 5, -165796510);
    d = gg(d, a, b, c, x[6]!, 9, -1069501632);
    c = gg(c, d, a, b, x[11]!, 14, 643717713);
    b = gg(b, c, d, a, x[0]!, 20, -373897302);
    a = gg(a, b, c, d, x[5]!, 5, -701558691);
    d = gg(d, a, b, c, x[10]!, 9, 38016083);
    c = gg(c, d, a, b, x[15]!, 14, -660478335);
    b = gg(b, c, d, a, x[4]!, 20, -405537848);
    a = gg(a, b, c, d, x[9]!, 5, 568446438);
    d = gg(d, a, b, c, x[14]!, 9, -1019803690);
    c = gg(c, d, a, b, x[3]!, 14, -187363961);
    b = gg(b, c, d, a, x[8]!, 20, 1163531501);
    a = gg(a, b, c, d, x[13]!, 5, -1444681467);
    d = gg(d, a, b, c, x[2]!, 9, -51403784);
    c = gg(c, d, a, b, x[7]!, 14, 1735328473);
    b = gg(b, c, d, a, x[12]!, 20, -1926607734);
    a = hh(a, b, c, d, x[5]!, 4, -378558);
    d = hh(d, a, b, c, x[8]!, 11, -2022574463);
    c = hh(c, d, a, b, x[11]!, 16, 1839030562);
    b = hh(b, c, d, a, x[14]!, 23, -35309556);
    a = hh(a, b, c, d, x[1]!, 4, -1530992060);
    d = hh(d, a, b, c, x[4]!, 11, 1272893353);
    c = hh(c, d, a, b, x[7]!, 16, -155497632);
    b = hh(b, c, d, a, x[10]!, 23, -1094730640);
    a = hh(a, b, c, d, x[13]!, 4, 681279174);
    d = hh(d, a, b, c, x[0]!, 11, -358537222);
    c = hh(c, d, a, b, x[3]!, 16, -722521979);
    b = hh(b, c, d, a, x[6]!, 23, 76029189);
    a = hh(a, b, c, d, x[9]!, 4, -640364487);
    d = hh(d, a, b, c, x[12]!, 11, -421815835);
    c = hh(c, d, a, b, x[15]!, 16, 530742520);
    b = hh(b, c, d, a, x[2]!, 23, -995338651);
    a = ii(a, b, c, d, x[0]!, 6, -198630844);
    d = ii(d, a, b, c, x[7]!, 10, 1126891415);
    c = ii(c, d, a, b, x[14]!, 15, -1416354905);
    b = ii(b, c, d, a, x[5]!, 21, -57434055);
    a = ii(a, b, c, d, x[12]!, 6, 1700485571);
    d = ii(d, a, b, c, x[3]!, 10, -1894986606);
    c = ii(c, d, a, b, x[10]!, 15, -1051523);
    b = ii(b, c, d, a, x[1]!, 21, -2054922799);
    a = ii(a, b, c, d, x[8]!, 6, 1873313359);
    d = ii(d, a, b, c, x[15]!, 10, -30611744);
    c = ii(c, d, a, b, x[6]!, 15, -1560198380);
    b = ii(b, c, d, a, x[13]!, 21, 1309151649);
    a = ii(a, b, c, d, x[4]!, 6, -145523070);
    d = ii(d, a, b, c, x[11]!, 10, -1120210379);
    c = ii(c, d, a, b, x[2]!, 15, 718787259);
    b = ii(b, c, d, a, x[9]!, 21, -343485551);
    state[0] = (state[0]! + a) | 0;
    state[1] = (state[1]! + b) | 0;
    state[2] = (state[2]! + c) | 0;
    state[3] = (state[3]! + d) | 0;
  }
}
