// Node 20's ArrayBuffer has no transfer(), with which the browsers free a buffer at once: one that
// detaches its buffer as theirs does (through structuredClone), for as long as `work` runs.
type Transferable = ArrayBuffer & { transfer?: (length: number) => ArrayBuffer };

/** Gives `transfer` to the buffers whose prototype `sample` has (Node's realm and the test's differ). */
export async function withBufferTransfer<T>(sample: ArrayBuffer, work: () => Promise<T>): Promise<T> {
  const proto = Object.getPrototypeOf(sample) as Transferable;
  const own = Object.getOwnPropertyDescriptor(proto, "transfer");
  if (!own)
    Object.defineProperty(proto, "transfer", {
      configurable: true,
      value(this: ArrayBuffer, length: number) {
        structuredClone(this, { transfer: [this] });
        return new ArrayBuffer(length);
      },
    });
  try {
    return await work();
  } finally {
    if (!own) delete proto.transfer;
  }
}
