// What the benchmark pages share inside the page they are bundled into: the next animation frame,
// the median and percentiles of a run's figures, and the object URLs alive in the page.

export const nextFrame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));

/** The value at fraction `p` (0 to 1) of the sorted values. */
export const percentile = (values: number[], p: number): number =>
  [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))] ?? NaN;

export const median = (values: number[]): number =>
  [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;

/** The object URLs created and not yet revoked since trackObjectUrls was called. */
export const liveObjectUrls = new Set<string>();

export function trackObjectUrls(): void {
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (object: Blob | MediaSource) => {
    const url = create(object);
    liveObjectUrls.add(url);
    return url;
  };
  URL.revokeObjectURL = (url: string) => {
    liveObjectUrls.delete(url);
    revoke(url);
  };
}
