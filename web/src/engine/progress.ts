// Location and progress: the book's progress by section size, and the table-of-contents
// item a position belongs to.
import type { Section, TOCItem } from "./types";

const EPSILON = 2 ** -52;

export interface Progress {
  fraction: number;
  location: { current: number; next: number; total: number };
  time: { section: number; total: number };
}

export class BookProgressModel {
  readonly sizePerLoc: number;
  readonly sizePerTimeUnit: number;
  readonly sizes: number[];
  readonly sizeTotal: number;
  readonly sectionFractions: number[];

  constructor(sections: Pick<Section, "size" | "linear">[], sizePerLoc = 1500, sizePerTimeUnit = 1600) {
    this.sizePerLoc = sizePerLoc;
    this.sizePerTimeUnit = sizePerTimeUnit;
    this.sizes = sections.map((s) => (s.linear !== "no" && s.size > 0 ? s.size : 0));
    this.sizeTotal = this.sizes.reduce((a, b) => a + b, 0);
    const fractions = [0];
    let sum = 0;
    for (const size of this.sizes) fractions.push((sum += size) / this.sizeTotal);
    this.sectionFractions = fractions;
  }

  getProgress(index: number, fractionInSection: number, pageSize = 0): Progress {
    const { sizes, sizePerLoc, sizePerTimeUnit, sizeTotal } = this;
    const sizeInSection = sizes[index] ?? 0;
    const sizeBefore = sizes.slice(0, index).reduce((a, b) => a + b, 0);
    const before = sizeBefore + fractionInSection * sizeInSection;
    const next = before + pageSize * sizeInSection;
    return {
      fraction: next / sizeTotal,
      location: {
        current: Math.floor(before / sizePerLoc),
        next: Math.floor(next / sizePerLoc),
        total: Math.ceil(sizeTotal / sizePerLoc),
      },
      time: {
        section: ((1 - fractionInSection) * sizeInSection) / sizePerTimeUnit,
        total: (sizeTotal - before) / sizePerTimeUnit,
      },
    };
  }

  /** [section index, fraction in the section] of a fraction of the book. */
  getSection(fraction: number): [number, number] {
    if (fraction <= 0) return [0, 0];
    if (fraction >= 1) return [this.sizes.length - 1, 1];
    const raised = fraction + EPSILON;
    const { sectionFractions, sizes, sizeTotal } = this;
    let index = sectionFractions.findIndex((f) => f > raised) - 1;
    if (index < 0) return [0, 0];
    while (sizes[index] === 0 && index < sizes.length - 1) index++;
    const start = sectionFractions[index]!;
    return [index, (raised - start) / ((sizes[index] ?? 0) / sizeTotal)];
  }
}

interface Group {
  items: { item: TOCItem; fragment: string | undefined }[];
  previous: TOCItem | null;
}

export interface LocatorBook {
  sections: Pick<Section, "id">[];
  splitTOCHref(href: string): [string, string | undefined] | Promise<[string, string | undefined]>;
  getTOCFragment(doc: Document, fragment: string): Element | null;
}

/** Which item of a table of contents (or page list) a position belongs to. */
export class TocLocator {
  #groups = new Map<number, Group>();
  #getFragment: LocatorBook["getTOCFragment"];

  private constructor(getFragment: LocatorBook["getTOCFragment"]) {
    this.#getFragment = getFragment;
  }

  static async create(toc: TOCItem[] | undefined, book: LocatorBook): Promise<TocLocator> {
    const locator = new TocLocator(book.getTOCFragment.bind(book));
    const flat: TOCItem[] = [];
    let id = 0;
    const stack: TOCItem[] = [...(toc ?? [])].reverse();
    while (stack.length) {
      const item = stack.pop()!;
      item.id = id++;
      flat.push(item);
      if (item.subitems) stack.push(...[...item.subitems].reverse());
    }
    const ids = book.sections.map((s) => s.id);
    const bySection = new Map<number, Group>();
    let previous: TOCItem | null = null;
    for (const item of flat) {
      const [sectionId, fragment] = await book.splitTOCHref(item.href);
      const index = ids.indexOf(sectionId);
      if (index >= 0) {
        let group = bySection.get(index);
        if (!group) bySection.set(index, (group = { items: [], previous }));
        group.items.push({ item, fragment });
      }
      previous = item;
    }
    let last: Group | undefined;
    for (let i = 0; i < ids.length; i++) {
      const group = bySection.get(i) ?? last;
      if (group) locator.#groups.set(i, group);
      last = group;
    }
    return locator;
  }

  getProgress(index: number, range?: Range | null): TOCItem | null {
    const group = this.#groups.get(index);
    if (!group) return null;
    const first = group.items[0]!.item;
    if (!range || (group.items.length === 1 && !group.items[0]!.fragment)) return first;
    const doc = range.commonAncestorContainer.ownerDocument ?? (range.commonAncestorContainer as Document);
    for (let i = 0; i < group.items.length; i++) {
      const { fragment } = group.items[i]!;
      const element = fragment ? this.#getFragment(doc, fragment) : null;
      if (!element) continue;
      const probe = doc.createRange();
      probe.selectNode(element);
      if (probe.compareBoundaryPoints(Range.START_TO_START, range) > 0)
        return i === 0 ? (group.previous ?? first) : group.items[i - 1]!.item;
    }
    return group.items[group.items.length - 1]!.item;
  }
}
