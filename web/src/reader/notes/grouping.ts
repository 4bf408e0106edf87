// Marks grouped by the spine section their CFI points into, for the drawer and the notes page.
import { CFI } from "@/engine";

export interface MarkGroup<T> {
  chapter: string;
  items: T[];
}

/** The section index of a CFI: the last step before the first "!" (of a range's common parent). */
export function sectionIndexOf(cfi: unknown): number | null {
  if (typeof cfi !== "string") return null;
  const parsed = CFI.parse(cfi);
  if (!parsed) return null;
  const path = Array.isArray(parsed) ? parsed : parsed.parent;
  const first = path[0];
  const step = first?.[first.length - 1];
  if (!step || path.length < 2) return null;
  return step.index / 2 - 1;
}

export function sort<T extends { chapter?: unknown }>(
  marks: readonly T[],
  key: keyof T & string = "position" as keyof T & string,
): [number, MarkGroup<T>][] {
  const groups = new Map<number, MarkGroup<T>>();
  for (const mark of marks) {
    const index = sectionIndexOf(mark[key]);
    if (index === null) continue;
    const group = groups.get(index) ?? { chapter: "", items: [] };
    if (!group.chapter && typeof mark.chapter === "string") group.chapter = mark.chapter;
    group.items.push(mark);
    groups.set(index, group);
  }
  for (const group of groups.values())
    group.items.sort((a, b) => CFI.compare(String(a[key]), String(b[key])));
  return [...groups.entries()].sort(([a], [b]) => a - b);
}
