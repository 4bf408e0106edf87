// FictionBook 2 books: the XML (re-decoded by its declared encoding) converted element by element
// to XHTML through the rule table below, each top-level part of the first body a section and each
// further body one notes section. The conversion walks the tree with its own stack, so a deeply
// nested book overflows nothing; every section document passes the engine's cleaner.
import { check } from "./formatError";
import { makeInert, stripInternalSubset } from "./sanitize";
import type { Book, Resolved, Section, TOCItem } from "./types";

export const INVALID_FB2 = "Invalid FB2 document";
const XHTML = "http://www.w3.org/1999/xhtml";
const EPUB = "http://www.idpf.org/2007/ops";

export const FB2_STYLE = `
body > img, section > img { display: block; margin: auto; }
.title { text-align: center; margin: 3em 0; }
.notesBodyType .title { text-align: start; margin: 1em 0; }
p { text-indent: 1em; margin: 0; }
:not(p) + p, p:first-child { text-indent: 0; }
.poem p, .stanza { text-indent: 0; margin: 1em 0; }
.text-author, .date { text-align: end; }
.text-author::before { content: "—"; }
table { border-collapse: collapse; }
td, th { padding: .25em; }
a[epub|type~="noteref"] { font-size: .75em; vertical-align: super; }
`;

type Context = "inline" | "section" | "title" | "poem" | "stanza" | "table" | "row" | "body";

interface Rule {
  tag: string;
  children?: Context;
  /** Appends a br after the element (poem lines). */
  breakAfter?: boolean;
}

const INLINE: Record<string, Rule> = {
  strong: { tag: "strong", children: "inline" },
  emphasis: { tag: "em", children: "inline" },
  style: { tag: "span", children: "inline" },
  strikethrough: { tag: "s", children: "inline" },
  sub: { tag: "sub", children: "inline" },
  sup: { tag: "sup", children: "inline" },
  code: { tag: "code", children: "inline" },
  a: { tag: "a", children: "inline" },
  image: { tag: "img" },
};

const SECTION: Record<string, Rule> = {
  title: { tag: "header", children: "title" },
  epigraph: { tag: "blockquote", children: "section" },
  image: { tag: "img" },
  annotation: { tag: "aside", children: "section" },
  section: { tag: "section", children: "section" },
  p: { tag: "p", children: "inline" },
  poem: { tag: "blockquote", children: "poem" },
  subtitle: { tag: "h2", children: "inline" },
  cite: { tag: "blockquote", children: "section" },
  "empty-line": { tag: "br" },
  table: { tag: "table", children: "table" },
  "text-author": { tag: "p", children: "inline" },
};

export const RULES: Record<Context, Record<string, Rule>> = {
  inline: INLINE,
  section: SECTION,
  title: { p: { tag: "h1", children: "inline" }, "empty-line": { tag: "br" } },
  poem: {
    title: { tag: "header", children: "title" },
    epigraph: { tag: "blockquote", children: "section" },
    subtitle: { tag: "h2", children: "inline" },
    "text-author": { tag: "p", children: "inline" },
    date: { tag: "p", children: "inline" },
    stanza: { tag: "p", children: "stanza" },
  },
  stanza: {
    title: { tag: "header", children: "stanza" },
    p: { tag: "strong", children: "inline", breakAfter: true },
    subtitle: { tag: "strong", children: "inline", breakAfter: true },
    v: { tag: "span", children: "inline", breakAfter: true },
  },
  table: { tr: { tag: "tr", children: "row" } },
  row: { th: { tag: "th", children: "inline" }, td: { tag: "td", children: "inline" } },
  body: {
    image: { tag: "img" },
    title: { tag: "section", children: "title" },
    epigraph: { tag: "section", children: "section" },
    section: { tag: "section", children: "section" },
  },
};

const KEPT_ATTRIBUTES: Record<string, string[]> = {
  td: ["colspan", "rowspan", "align", "valign"],
  th: ["colspan", "rowspan", "align", "valign"],
  tr: ["align"],
};

const hrefOf = (element: Element): string | null => {
  for (const attr of element.attributes) if (attr.localName === "href") return attr.value;
  return null;
};

const children = (element: Element | Document, name: string) =>
  [...element.children].filter((c) => c.localName === name);
const child = (element: Element | null | undefined, name: string) =>
  element ? ([...element.children].find((c) => c.localName === name) ?? null) : null;
const textOf = (element: Element | null | undefined) => element?.textContent?.trim() ?? "";

/** Decodes the file as UTF-8 and, when its declaration names another encoding, with that one. */
export function decodeFB2(bytes: Uint8Array): string {
  const text = new TextDecoder("utf-8").decode(bytes);
  const declared = /^\s*<\?xml[^>]*encoding\s*=\s*["']([\w.:-]+)["']/i.exec(text)?.[1];
  if (!declared || /^utf-?8$/i.test(declared)) return text;
  try {
    return new TextDecoder(declared).decode(bytes);
  } catch {
    return text;
  }
}

export function parseFB2(text: string): Document {
  const doc = new DOMParser().parseFromString(stripInternalSubset(text), "application/xml");
  check(
    !doc.getElementsByTagName("parsererror").length && doc.documentElement?.localName === "FictionBook",
    INVALID_FB2,
  );
  return doc;
}

class Converter {
  readonly ids = new Map<string, number>();
  constructor(
    private readonly images: Map<string, string>,
    private readonly doc: XMLDocument,
  ) {}

  imageSource(element: Element): string {
    const href = hrefOf(element);
    if (!href?.startsWith("#")) return "data:,";
    return this.images.get(href.slice(1)) ?? "data:,";
  }

  /** Converts `source` under `context` into `parent`, iteratively. */
  convert(source: Element, context: Context, parent: Element, sectionIndex: number): void {
    const stack: [Node, Context, Element][] = [[source, context, parent]];
    while (stack.length) {
      const [node, ctx, target] = stack.pop()!;
      if (node.nodeType === Node.TEXT_NODE || node.nodeType === Node.CDATA_SECTION_NODE) {
        target.append(this.doc.createTextNode(node.textContent ?? ""));
        continue;
      }
      if (node.nodeType !== Node.ELEMENT_NODE) continue;
      const element = node as Element;
      const rule = RULES[ctx][element.localName];
      if (!rule) continue;
      const created = this.doc.createElementNS(XHTML, rule.tag);
      created.setAttribute("class", element.localName);
      const id = element.getAttribute("id");
      if (id) {
        created.setAttribute("id", id);
        this.ids.set(id, sectionIndex);
      }
      for (const name of KEPT_ATTRIBUTES[rule.tag] ?? []) {
        const value = element.getAttribute(name);
        if (value !== null) created.setAttribute(name, value);
      }
      if (element.localName === "a") {
        created.setAttribute("href", hrefOf(element) ?? "");
        if (element.getAttribute("type") === "note") created.setAttributeNS(EPUB, "epub:type", "noteref");
      }
      if (rule.tag === "img") created.setAttribute("src", this.imageSource(element));
      target.append(created);
      if (rule.breakAfter) target.append(this.doc.createElementNS(XHTML, "br"));
      if (!rule.children) continue;
      const nodes = [...element.childNodes];
      for (let i = nodes.length - 1; i >= 0; i--) stack.push([nodes[i]!, rule.children, created]);
    }
  }
}

function personName(element: Element): { name: string; sortAs?: string } {
  const nickname = textOf(child(element, "nickname"));
  const [first, middle, last] = ["first-name", "middle-name", "last-name"].map((n) =>
    textOf(child(element, n)),
  );
  const name = [first, middle, last].filter(Boolean).join(" ");
  if (!name) return { name: nickname };
  const given = [first, middle].filter(Boolean).join(" ");
  return { name: nickname || name, sortAs: last ? (given ? `${last}, ${given}` : last) : undefined };
}

const serialiser = () => new XMLSerializer();

export async function makeFB2(blob: Blob): Promise<Book> {
  const source = parseFB2(decodeFB2(new Uint8Array(await blob.arrayBuffer())));
  const root = source.documentElement;
  const images = new Map<string, string>();
  for (const binary of children(root, "binary")) {
    const id = binary.getAttribute("id");
    if (id)
      images.set(
        id,
        `data:${binary.getAttribute("content-type") ?? ""};base64,${(binary.textContent ?? "").replace(/\s+/g, "")}`,
      );
  }
  const styleUrl = URL.createObjectURL(new Blob([FB2_STYLE], { type: "text/css" }));
  const shell = document.implementation.createDocument(XHTML, "html", null);
  const converter = new Converter(images, shell);
  const bodies = children(root, "body");
  const parts: { element: Element; linear: boolean }[] = [];
  const [main, ...notes] = bodies;
  const containers: Element[] = [];
  for (const part of main ? [...main.children] : []) {
    if (!RULES.body[part.localName]) continue;
    const container = shell.createElementNS(XHTML, "div");
    converter.convert(part, "body", container, containers.length);
    containers.push(container);
    parts.push({ element: part, linear: true });
  }
  for (const body of notes) {
    const container = shell.createElementNS(XHTML, "div");
    const section = shell.createElementNS(XHTML, "section");
    section.setAttribute("class", "notesBodyType");
    container.append(section);
    const index = containers.length;
    for (const part of body.childNodes)
      if (part.nodeType === Node.ELEMENT_NODE) converter.convert(part as Element, "section", section, index);
    containers.push(container);
    parts.push({ element: body, linear: false });
  }
  const toc: TOCItem[] = [];
  const documents = containers.map((container, index) => {
    const doc = document.implementation.createDocument(XHTML, "html", null);
    doc.documentElement.setAttributeNS("http://www.w3.org/2000/xmlns/", "xmlns:epub", EPUB);
    const head = doc.createElementNS(XHTML, "head");
    const link = doc.createElementNS(XHTML, "link");
    link.setAttribute("rel", "stylesheet");
    link.setAttribute("href", styleUrl);
    head.append(link);
    const body = doc.createElementNS(XHTML, "body");
    for (const node of [...container.childNodes]) body.append(doc.importNode(node, true));
    doc.documentElement.append(head, body);
    const top = body.firstElementChild;
    const title = textOf(top?.querySelector(".title, .subtitle, p"));
    const subitems: TOCItem[] = [];
    [...(top?.children ?? [])]
      .filter((c) => c.localName === "section")
      .forEach((subsection) => {
        const header = [...subsection.children].find((c) => c.classList.contains("title"));
        if (!header) return;
        header.setAttribute("data-vellis-id", String(subitems.length));
        subitems.push({ label: textOf(header), href: `${index}#${subitems.length}`, subitems: null });
      });
    if (parts[index]!.linear)
      toc.push({ label: title, href: String(index), subitems: subitems.length ? subitems : null });
    makeInert(doc);
    return { doc, title };
  });
  // A section's document URL lives while the section is shown: made on load, freed on unload.
  const urls = new Map<number, string>();
  const sections: Section[] = documents.map(({ doc }, index) => {
    const text = serialiser().serializeToString(doc);
    const srcLength = [...doc.querySelectorAll("[src]")].reduce(
      (n, e) => n + (e.getAttribute("src")?.length ?? 0),
      0,
    );
    return {
      id: String(index),
      size: text.length - srcLength,
      linear: parts[index]!.linear ? undefined : "no",
      load: () => {
        let url = urls.get(index);
        if (!url) {
          url = URL.createObjectURL(new Blob([text], { type: "application/xhtml+xml" }));
          urls.set(index, url);
        }
        return url;
      },
      unload: () => {
        const url = urls.get(index);
        if (url) URL.revokeObjectURL(url);
        urls.delete(index);
      },
      createDocument: async () => new DOMParser().parseFromString(text, "application/xhtml+xml"),
    };
  });
  const titleInfo = child(child(root, "description"), "title-info");
  const documentInfo = child(child(root, "description"), "document-info");
  const publishInfo = child(child(root, "description"), "publish-info");
  const date = child(titleInfo, "date");
  const coverImage = child(child(titleInfo, "coverpage"), "image");
  const annotation = child(titleInfo, "annotation");
  const annotationHtml = (() => {
    if (!annotation) return undefined;
    const container = shell.createElementNS(XHTML, "div");
    for (const node of [...annotation.childNodes])
      if (node.nodeType === Node.ELEMENT_NODE) converter.convert(node as Element, "section", container, -1);
    return [...container.childNodes].map((n) => serialiser().serializeToString(n)).join("");
  })();
  const metadata: Record<string, unknown> = {
    title: textOf(child(titleInfo, "book-title")),
    identifier: textOf(child(documentInfo, "id")),
    language: textOf(child(titleInfo, "lang")),
    author: children(titleInfo ?? source, "author").map(personName),
    translator: children(titleInfo ?? source, "translator").map(personName),
    contributor: [
      ...children(documentInfo ?? source, "author").map((a) => ({ ...personName(a), role: "bkp" })),
      ...(child(documentInfo, "program-used")
        ? [{ name: textOf(child(documentInfo, "program-used")), role: "bkp" }]
        : []),
    ],
    publisher: textOf(child(publishInfo, "publisher")),
    published: date?.getAttribute("value") ?? textOf(date),
    modified: child(documentInfo, "date")?.getAttribute("value") ?? textOf(child(documentInfo, "date")),
    // Markup handed on as data: the page shows it through the sanitiser.
    description: annotationHtml,
    subject: children(titleInfo ?? source, "genre").map(textOf),
  };
  const tocFragment = (doc: Document, fragment: string) =>
    doc.querySelector(`[data-vellis-id="${CSS.escape(fragment)}"]`);
  const resolveHref = (href: string): Resolved => {
    const [path = "", fragment] = href.split("#");
    if (path && /^\d+$/.test(path)) {
      const index = Number(path);
      if (index >= sections.length) return null;
      if (fragment === undefined) return { index };
      return {
        index,
        anchor: (doc: Document) => tocFragment(doc, fragment),
      };
    }
    if (!path && fragment) {
      const index = converter.ids.get(fragment);
      if (index === undefined || index < 0) return null;
      return { index, anchor: (doc: Document) => doc.getElementById(fragment) };
    }
    return null;
  };
  return {
    sections,
    toc,
    metadata,
    resolveHref,
    isExternal: (href) => /^(?!blob:)\w+:/i.test(href),
    getCover: async () => {
      const url = coverImage ? converter.imageSource(coverImage) : "data:,";
      const match = /^data:([^;,]*);base64,(.*)$/s.exec(url);
      if (!match) return null;
      try {
        const bytes = Uint8Array.from(atob(match[2]!), (c) => c.charCodeAt(0));
        return new Blob([bytes], { type: match[1] });
      } catch {
        return null;
      }
    },
    splitTOCHref: (href) => {
      const [path = "", fragment] = href.split("#");
      return [path, fragment];
    },
    getTOCFragment: tocFragment,
    destroy: () => {
      for (const url of urls.values()) URL.revokeObjectURL(url);
      urls.clear();
      URL.revokeObjectURL(styleUrl);
    },
  };
}
