// Package metadata of an EPUB: Dublin Core elements, refining metas, legacy metas,
// rendition and media-overlay properties, identifiers as URNs.
import type { Rendition } from "./types";

const DC = "http://purl.org/dc/elements/1.1/";

const RESERVED_PREFIXES: Record<string, string> = {
  a11y: "http://www.idpf.org/epub/vocab/package/a11y/#",
  dcterms: "http://purl.org/dc/terms/",
  marc: "http://id.loc.gov/vocabulary/",
  media: "http://www.idpf.org/epub/vocab/overlays/#",
  onix: "http://www.editeur.org/ONIX/book/codelists/current.html#",
  rendition: "http://www.idpf.org/vocab/rendition/#",
  schema: "http://schema.org/",
  xsd: "http://www.w3.org/2001/XMLSchema#",
  msv: "http://www.idpf.org/epub/vocab/structure/magazine/#",
  prism: "http://www.prismstandard.org/specifications/3.0/PRISM_CV_Spec_3.0.htm#",
};

const DEFAULT_VOCABULARY = "http://idpf.org/epub/vocab/package/meta/#";

const MARC_RELATORS: Record<string, string> = {
  art: "artist",
  aut: "author",
  clr: "colorist",
  edt: "editor",
  ill: "illustrator",
  nrt: "narrator",
  trl: "translator",
  pbl: "publisher",
};

const ONIX_IDENTIFIERS: Record<string, string> = {
  "02": "isbn",
  "15": "isbn",
  "06": "doi",
  "26": "doi",
  "34": "issn",
};

export type LanguageMap = Record<string, string>;
type Text = string | LanguageMap;

interface Entry {
  name: string;
  value: string;
  lang: string | null;
  id: string | null;
  scheme: string | null;
  element: Element;
  refinements: Entry[];
}

export interface Contributor {
  name: Text;
  sortAs?: Text;
  role?: string[] | string;
  code?: string[] | string;
  scheme?: string;
}

export interface PackageMetadata {
  metadata: Record<string, unknown>;
  rendition: Rendition;
  media: { activeClass?: string; playbackActiveClass?: string; duration?: number };
  identifiers: string[];
  uniqueIdentifier: string | null;
}

/** Seconds of a clock value: h:m:s, m:s, or a number with h, min, s or ms. */
export function parseClock(value: string | null | undefined): number | undefined {
  if (!value) return undefined;
  const text = value.trim();
  const parts = text.split(":").map(Number);
  if (parts.length === 3 && parts.every(Number.isFinite))
    return parts[0]! * 3600 + parts[1]! * 60 + parts[2]!;
  if (parts.length === 2 && parts.every(Number.isFinite)) return parts[0]! * 60 + parts[1]!;
  const match = /^([\d.]+)\s*(h|min|s|ms)?$/.exec(text);
  if (!match) return undefined;
  const n = Number(match[1]);
  const unit = match[2] ?? "s";
  return unit === "h" ? n * 3600 : unit === "min" ? n * 60 : unit === "ms" ? n / 1000 : n;
}

const camel = (text: string): string => text.replace(/-([a-z])/g, (_m, c: string) => c.toUpperCase());

function prefixes(pkg: Element): Record<string, string> {
  const out = { ...RESERVED_PREFIXES };
  const attr = pkg.getAttribute("prefix") ?? "";
  for (const match of attr.matchAll(/([\w.-]+):\s+(\S+)/g)) out[match[1]!] = match[2]!;
  return out;
}

function expand(property: string, map: Record<string, string>): string {
  const colon = property.indexOf(":");
  if (colon < 0) return DEFAULT_VOCABULARY + property;
  const uri = map[property.slice(0, colon)];
  return uri ? uri + property.slice(colon + 1) : property;
}

function entryOf(element: Element, name: string, value: string): Entry {
  return {
    name,
    value: value.trim(),
    lang:
      element.getAttribute("xml:lang") ??
      element.getAttributeNS("http://www.w3.org/XML/1998/namespace", "lang"),
    id: element.getAttribute("id"),
    scheme: element.getAttribute("scheme") ?? element.getAttribute("opf:scheme"),
    element,
    refinements: [],
  };
}

const refinementsOf = (entry: Entry, name: string): Entry[] =>
  entry.refinements.filter((r) => r.name === name);
const refinement = (entry: Entry, name: string): Entry | undefined => refinementsOf(entry, name)[0];
const legacy = (entry: Entry, name: string): string | null =>
  entry.element.getAttribute(`opf:${name}`) ??
  entry.element.getAttributeNS("http://www.idpf.org/2007/opf", name);

function textOf(entry: Entry, defaultLang: string): Text {
  const alternates = refinementsOf(entry, DEFAULT_VOCABULARY + "alternate-script");
  const altRep = entry.element.getAttribute("opf:alt-rep") ?? entry.element.getAttribute("alt-rep");
  const altRepLang =
    entry.element.getAttribute("opf:alt-rep-lang") ?? entry.element.getAttribute("alt-rep-lang");
  const lang = entry.lang ?? defaultLang;
  if (!alternates.length && lang === defaultLang && !altRep) return entry.value;
  const map: LanguageMap = { [lang]: entry.value };
  for (const alt of alternates) map[alt.lang ?? "und"] = alt.value;
  if (altRep) map[altRepLang ?? "und"] = altRep;
  return map;
}

function normaliseIdentifier(entry: Entry): string | { scheme: string; value: string } {
  const value = entry.value;
  if (/^urn:/i.test(value)) return value;
  if (/^doi:/i.test(value)) return "urn:" + value;
  const type = refinement(entry, DEFAULT_VOCABULARY + "identifier-type");
  const scheme =
    (type?.scheme?.startsWith("onix:codelist5") ? ONIX_IDENTIFIERS[type.value] : undefined) ??
    (entry.scheme ?? "").toLowerCase();
  if (["doi", "isbn", "uuid", "issn"].includes(scheme)) return `urn:${scheme}:${value}`;
  if (scheme) return { scheme, value };
  return value;
}

function clean(value: unknown): unknown {
  if (Array.isArray(value)) {
    const list = value.map(clean).filter((v) => v !== undefined);
    if (list.length === 0) return undefined;
    return list.length === 1 ? list[0] : list;
  }
  if (value && typeof value === "object") {
    const entries = Object.entries(value)
      .map(([k, v]) => [k, clean(v)] as const)
      .filter(([, v]) => v !== undefined);
    if (entries.length === 0) return undefined;
    if (entries.length === 1 && entries[0]![0] === "name") return entries[0]![1];
    return Object.fromEntries(entries);
  }
  if (value === null || value === "") return undefined;
  return value;
}

export function readMetadata(pkgDoc: Document): PackageMetadata {
  const pkg = pkgDoc.documentElement;
  const metadataElement = pkgDoc.getElementsByTagNameNS("*", "metadata")[0];
  const map = prefixes(pkg);
  const xmlLang = (el: Element | undefined) =>
    el?.getAttribute("xml:lang") ??
    el?.getAttributeNS("http://www.w3.org/XML/1998/namespace", "lang") ??
    null;
  const defaultLang = xmlLang(metadataElement) ?? xmlLang(pkg) ?? "und";
  const dc = new Map<string, Entry[]>();
  const properties: Entry[] = [];
  const legacyMetas = new Map<string, string>();
  const byId = new Map<string, Entry>();
  const children = metadataElement ? [...metadataElement.getElementsByTagName("*")] : [];
  for (const element of children) {
    if (element.namespaceURI === DC) {
      const entry = entryOf(element, element.localName, element.textContent ?? "");
      dc.set(entry.name, [...(dc.get(entry.name) ?? []), entry]);
      if (entry.id) byId.set(entry.id, entry);
    } else if (element.localName === "meta" && element.hasAttribute("property")) {
      const entry = entryOf(
        element,
        expand(element.getAttribute("property")!, map),
        element.textContent ?? "",
      );
      properties.push(entry);
      if (entry.id) byId.set(entry.id, entry);
    } else if (element.localName === "meta" && element.hasAttribute("name")) {
      legacyMetas.set(element.getAttribute("name")!, element.getAttribute("content") ?? "");
    }
  }
  const topLevel: Entry[] = [];
  for (const entry of properties) {
    const refines = entry.element.getAttribute("refines");
    const target = refines?.startsWith("#") ? byId.get(refines.slice(1)) : undefined;
    if (target) target.refinements.push(entry);
    else topLevel.push(entry);
  }
  // Refinements of refinements are reached through their own entries.
  const all = (name: string) => dc.get(name) ?? [];
  const text = (entry: Entry | undefined) => (entry ? textOf(entry, defaultLang) : undefined);
  const property = (name: string) => topLevel.find((e) => e.name === name);

  const uniqueId = pkg.getAttribute("unique-identifier");
  const identifiers = all("identifier");
  const identifierEntry = identifiers.find((e) => e.id === uniqueId) ?? identifiers[0];
  const identifier = identifierEntry ? normaliseIdentifier(identifierEntry) : undefined;
  const titles = all("title");
  const titleType = (e: Entry) => refinement(e, DEFAULT_VOCABULARY + "title-type")?.value;
  const mainTitle = titles.find((e) => titleType(e) === "main") ?? titles[0];
  const subtitle = titles.find((e) => titleType(e) === "subtitle");
  const dates = all("date");
  const event = (e: Entry) => legacy(e, "event") ?? e.element.getAttribute("event");
  const collections = topLevel.filter((e) => e.name === DEFAULT_VOCABULARY + "belongs-to-collection");
  const series = collections.find(
    (e) => refinement(e, DEFAULT_VOCABULARY + "collection-type")?.value === "series",
  );
  const seriesOf = (e: Entry) => ({
    name: text(e),
    position: refinement(e, DEFAULT_VOCABULARY + "group-position")?.value,
  });
  const legacySeries = legacyMetas.get("calibre:series");

  const people = (name: string, fallbackRole: string) => {
    const grouped: Record<string, Contributor[]> = {};
    for (const entry of all(name)) {
      const roles = refinementsOf(entry, DEFAULT_VOCABULARY + "role");
      const codes = roles.map((r) => r.value).concat(legacy(entry, "role") ? [legacy(entry, "role")!] : []);
      const scheme = roles[0]?.scheme ?? (legacy(entry, "role") ? "marc:relators" : undefined);
      const named = codes.map((code) => MARC_RELATORS[code] ?? code);
      const fileAs = refinement(entry, DEFAULT_VOCABULARY + "file-as");
      const person: Contributor = {
        name: textOf(entry, defaultLang),
        sortAs: fileAs ? textOf(fileAs, defaultLang) : (legacy(entry, "file-as") ?? undefined),
        role: named.length ? named : undefined,
        code: codes.length ? codes : undefined,
        scheme,
      };
      const role = named[0] ?? fallbackRole;
      (grouped[role] ??= []).push(person);
    }
    return grouped;
  };

  const altIdentifier = identifiers.filter((e) => e !== identifierEntry).map(normaliseIdentifier);
  const modified =
    property(RESERVED_PREFIXES.dcterms + "modified")?.value ??
    dates.find((e) => event(e) === "modification")?.value;
  const metadata: Record<string, unknown> = {
    identifier,
    title: text(mainTitle),
    sortAs:
      (mainTitle && text(refinement(mainTitle, DEFAULT_VOCABULARY + "file-as"))) ??
      legacyMetas.get("calibre:title_sort"),
    subtitle: text(subtitle),
    language: all("language").map((e) => e.value),
    description: text(all("description")[0]),
    publisher: text(all("publisher")[0]),
    published: (dates.find((e) => event(e) === "publication") ?? dates[0])?.value,
    modified,
    subject: all("subject").map((e) => text(e)),
    belongsTo: {
      collection: collections.filter((e) => e !== series).map(seriesOf),
      series: series
        ? seriesOf(series)
        : legacySeries
          ? { name: legacySeries, position: legacyMetas.get("calibre:series_index") }
          : undefined,
    },
    altIdentifier: altIdentifier.filter((id) => JSON.stringify(id) !== JSON.stringify(identifier)),
    source: all("source").map((e) => e.value),
    rights: text(all("rights")[0]),
    ...people("creator", "author"),
    ...people("contributor", "contributor"),
  };

  const rendition: Rendition = {};
  const media: PackageMetadata["media"] = {};
  for (const entry of topLevel) {
    if (entry.name.startsWith(RESERVED_PREFIXES.rendition!))
      rendition[camel(entry.name.slice(RESERVED_PREFIXES.rendition!.length))] = entry.value;
    if (entry.name.startsWith(RESERVED_PREFIXES.media!)) {
      const name = camel(entry.name.slice(RESERVED_PREFIXES.media!.length));
      if (name === "duration") media.duration = parseClock(entry.value);
      else (media as Record<string, unknown>)[name] = entry.value;
    }
  }
  const uniqueIdentifier = identifiers.find((e) => e.id === uniqueId)?.value ?? null;
  return {
    metadata: (clean(metadata) as Record<string, unknown>) ?? {},
    rendition,
    media,
    identifiers: identifiers.map((e) => e.value),
    uniqueIdentifier,
  };
}
