// A tiny PDF writer for fixtures: pages of Helvetica text, an outline, link annotations and the
// hostile actions (a JavaScript open action, a launch action, a javascript: link) that must run nothing.

export interface PdfLink {
  /** [x1, y1, x2, y2] in points from the bottom left. */
  rect: [number, number, number, number];
  uri?: string;
  /** 0-based page an internal link goes to. */
  page?: number;
  launch?: string;
}

export interface PdfPageSpec {
  lines: string[];
  width?: number;
  height?: number;
  links?: PdfLink[];
}

export interface PdfSpec {
  pages: PdfPageSpec[];
  title?: string;
  author?: string;
  outline?: { title: string; page: number }[];
  openActionScript?: string;
}

const escapeText = (text: string) => text.replace(/[\\()]/g, (c) => "\\" + c);

export function buildPdf(spec: PdfSpec): Uint8Array<ArrayBuffer> {
  const objects: string[] = [];
  const add = (body: string) => objects.push(body) && objects.length;
  const reserve = () => add("");
  const catalog = reserve();
  const pagesRoot = reserve();
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const pageIds = spec.pages.map(() => reserve());

  spec.pages.forEach((page, i) => {
    const width = page.width ?? 612;
    const height = page.height ?? 792;
    const text = page.lines
      .map((line, n) => `BT /F1 18 Tf 72 ${height - 90 - n * 26} Td (${escapeText(line)}) Tj ET`)
      .join("\n");
    const content = add(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    const annots = (page.links ?? []).map((link) => {
      const action = link.uri
        ? `/A << /S /URI /URI (${escapeText(link.uri)}) >>`
        : link.launch
          ? `/A << /S /Launch /F (${escapeText(link.launch)}) >>`
          : `/Dest [${pageIds[link.page ?? 0]} 0 R /XYZ 0 ${height} 0]`;
      return add(
        `<< /Type /Annot /Subtype /Link /Rect [${link.rect.join(" ")}] /Border [0 0 0] ${action} >>`,
      );
    });
    objects[pageIds[i]! - 1] =
      `<< /Type /Page /Parent ${pagesRoot} 0 R /MediaBox [0 0 ${width} ${height}] ` +
      `/Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R` +
      (annots.length ? ` /Annots [${annots.map((a) => `${a} 0 R`).join(" ")}]` : "") +
      " >>";
  });
  objects[pagesRoot - 1] =
    `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(" ")}] /Count ${pageIds.length} >>`;

  let outlineRef = "";
  if (spec.outline?.length) {
    const root = reserve();
    const items = spec.outline.map(() => reserve());
    spec.outline.forEach((entry, i) => {
      const links = [
        i > 0 ? `/Prev ${items[i - 1]} 0 R` : "",
        i < items.length - 1 ? `/Next ${items[i + 1]} 0 R` : "",
      ].join(" ");
      objects[items[i]! - 1] =
        `<< /Title (${escapeText(entry.title)}) /Parent ${root} 0 R ${links} ` +
        `/Dest [${pageIds[entry.page]} 0 R /XYZ 0 792 0] >>`;
    });
    objects[root - 1] =
      `<< /Type /Outlines /First ${items[0]} 0 R /Last ${items[items.length - 1]} 0 R /Count ${items.length} >>`;
    outlineRef = ` /Outlines ${root} 0 R`;
  }
  const openAction = spec.openActionScript
    ? ` /OpenAction << /S /JavaScript /JS (${escapeText(spec.openActionScript)}) >>`
    : "";
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesRoot} 0 R${outlineRef}${openAction} >>`;
  const infoFields = [
    spec.title ? `/Title (${escapeText(spec.title)})` : "",
    spec.author ? `/Author (${escapeText(spec.author)})` : "",
  ].join(" ");
  const info = add(`<< ${infoFields} >>`);

  let out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R /Info ${info} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Uint8Array.from(out, (c) => c.charCodeAt(0) & 0xff);
}

/** A book of numbered pages, each with a few lines of text. */
export function numberedPdf(pages: number, extra: Partial<PdfSpec> = {}): Uint8Array<ArrayBuffer> {
  return buildPdf({
    pages: Array.from({ length: pages }, (_, i) => ({
      lines: [`Page ${i + 1} heading`, `The quick brown fox jumps over page ${i + 1}.`],
    })),
    ...extra,
  });
}
