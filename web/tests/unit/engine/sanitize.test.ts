import { describe, expect, it } from "vitest";
import {
  SECTION_POLICY,
  cleanDocument,
  makeInert,
  makeSvgInert,
  pageSafeBackground,
  sectionPolicy,
  setSectionStyleOrigins,
  stripInternalSubset,
} from "@/engine/sanitize";

const XHTML = "http://www.w3.org/1999/xhtml";

const HOSTILE = `<?xml version="1.0"?>
<?xml-stylesheet type="text/xsl" href="evil.xsl"?>
<?xml-stylesheet type="text/css" href="ok.css"?>
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:svg="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">
<head><base href="http://127.0.0.1:9/"/><meta http-equiv="refresh" content="0;url=javascript:parent.x=1"/>
<link rel="stylesheet" href="ok.css"/><link rel="prefetch" href="http://127.0.0.1:9/p"/><link rel="import" href="x.html"/>
<script>parent.canary = 1</script></head>
<body onload="parent.canary = 1">
<p id="keep" class="k" onclick="parent.canary = 1" onmouseover="x()">text</p>
<a id="js" href="  java&#x09;script:parent.canary = 1">js</a>
<a id="vb" href="VBScript:x">vb</a>
<a id="data" href="data:text/html,&lt;script&gt;parent.canary=1&lt;/script&gt;">data</a>
<a id="web" href="https://example.invalid/">web</a>
<img id="img" src="data:image/png;base64,AAAA" alt="javascript: the good parts"/>
<img id="imgsvg" src="data:text/html;base64,AAAA"/>
<iframe src="x.html" srcdoc="&lt;script&gt;parent.canary=1&lt;/script&gt;"></iframe>
<frame src="x.html"/>
<object data="x.swf"><param name="a" value="b"/><p id="fallback">fallback</p></object>
<embed src="x.swf"/><applet code="x"></applet>
<form id="form" action="http://127.0.0.1:9/f" target="_top"><button formaction="javascript:x">b</button></form>
<svg:svg><svg:a id="svglink" xlink:href="javascript:parent.canary=1"><svg:text>t</svg:text>
<svg:animate attributeName="href" values="javascript:parent.canary=1"/>
<svg:set attributeName="xlink:href" to="javascript:parent.canary=1"/>
<svg:animate id="harmless" attributeName="opacity" values="0;1"/></svg:a>
<svg:handler type="application/ecmascript">parent.canary=1</svg:handler></svg:svg>
</body></html>`;

const parse = (text: string) => new DOMParser().parseFromString(text, "application/xhtml+xml");

describe("cleaning a section", () => {
  const doc = parse(HOSTILE);
  makeInert(doc);
  const html = new XMLSerializer().serializeToString(doc);

  it.each([
    ["script", "script"],
    ["iframe", "iframe"],
    ["frame", "frame"],
    ["object", "object"],
    ["embed", "embed"],
    ["applet", "applet"],
    ["base", "base"],
    ["param", "param"],
  ])("removes %s elements", (_name, tag) => {
    expect(doc.getElementsByTagName(tag)).toHaveLength(0);
  });

  it("keeps an object's fallback content", () => {
    expect(doc.getElementById("fallback")!.textContent).toBe("fallback");
  });

  it("removes handlers and script URLs, keeps the rest", () => {
    expect(html).not.toMatch(/\son\w+=/i);
    expect(html).not.toMatch(/javascript:/i);
    expect(html).not.toMatch(/vbscript:/i);
    expect(doc.getElementById("keep")!.getAttribute("class")).toBe("k");
    expect(doc.getElementById("web")!.getAttribute("href")).toBe("https://example.invalid/");
    expect(doc.getElementById("js")!.hasAttribute("href")).toBe(false);
    expect(doc.getElementById("vb")!.hasAttribute("href")).toBe(false);
  });

  it("keeps data: URLs of images only", () => {
    expect(doc.getElementById("img")!.getAttribute("src")).toMatch(/^data:image\/png/);
    expect(doc.getElementById("imgsvg")!.hasAttribute("src")).toBe(false);
    expect(doc.getElementById("data")!.hasAttribute("href")).toBe(false);
  });

  it("removes SVG animation of links and SVG handlers, keeps other animation", () => {
    expect(doc.getElementsByTagNameNS("http://www.w3.org/2000/svg", "set")).toHaveLength(0);
    expect(doc.getElementsByTagNameNS("http://www.w3.org/2000/svg", "animate")).toHaveLength(1);
    expect(doc.getElementById("harmless")).not.toBeNull();
    expect(doc.getElementsByTagNameNS("http://www.w3.org/2000/svg", "handler")).toHaveLength(0);
  });

  it("removes refresh metas, non-stylesheet links, form actions and XSLT instructions", () => {
    expect(html).not.toMatch(/refresh/i);
    expect(doc.getElementsByTagName("link")).toHaveLength(1);
    expect(doc.getElementById("form")!.hasAttribute("action")).toBe(false);
    expect(doc.getElementById("form")!.hasAttribute("target")).toBe(false);
    expect(doc.getElementsByTagName("button")[0]!.hasAttribute("formaction")).toBe(false);
    expect(html).not.toContain("evil.xsl");
    expect(html).toContain("ok.css");
  });

  it("puts the section policy first in the head", () => {
    const first = doc.getElementsByTagName("head")[0]!.firstElementChild!;
    expect(first.localName).toBe("meta");
    expect(first.getAttribute("http-equiv")).toBe("Content-Security-Policy");
    expect(first.getAttribute("content")).toBe(SECTION_POLICY);
    expect(SECTION_POLICY).toContain("default-src 'none'");
    expect(SECTION_POLICY).toContain("script-src 'none'");
    expect(SECTION_POLICY).not.toContain("nonce");
  });

  it("admits the reader's font hosts for fonts and styles only, and nothing that is not an origin", () => {
    setSectionStyleOrigins([
      "https://fonts.test/css2?family=X",
      "https://cdn.test",
      "https://evil.test; script-src *",
      "javascript:alert(1)",
      "file:///etc",
    ]);
    try {
      const directives = Object.fromEntries(
        sectionPolicy()
          .split("; ")
          .map((d) => [d.split(" ")[0], d]),
      );
      expect(directives["font-src"]).toBe("font-src blob: data: https://fonts.test https://cdn.test");
      expect(directives["style-src"]).toBe(
        "style-src blob: data: 'unsafe-inline' https://fonts.test https://cdn.test",
      );
      const others = Object.entries(directives).filter(
        ([name]) => name !== "font-src" && name !== "style-src",
      );
      for (const [, directive] of others) expect(directive).not.toMatch(/\.test|\*/);
      const page = parse(`<html xmlns="${XHTML}"><head></head><body/></html>`);
      makeInert(page);
      expect(page.querySelector("meta")!.getAttribute("content")).toBe(sectionPolicy());
    } finally {
      setSectionStyleOrigins([]);
    }
    expect(sectionPolicy()).toBe(SECTION_POLICY);
  });

  it("creates a head for a document without one", () => {
    const bare = parse(`<html xmlns="${XHTML}"><body><p>x</p></body></html>`);
    makeInert(bare);
    expect(bare.documentElement.firstElementChild!.localName).toBe("head");
    expect(bare.documentElement.firstElementChild!.firstElementChild!.getAttribute("http-equiv")).toBe(
      "Content-Security-Policy",
    );
    const html = new DOMParser().parseFromString("<p onclick=x()>x</p>", "text/html");
    makeInert(html);
    expect(html.head.firstElementChild!.getAttribute("content")).toBe(SECTION_POLICY);
    expect(html.body.innerHTML).toBe("<p>x</p>");
  });

  // jsdom itself recurses over deep trees; the ten-thousand-deep section runs in the browser tests.
  it("walks deep documents without recursion", () => {
    const deep = parse(`<html xmlns="${XHTML}"><head/><body/></html>`);
    let node: Element = deep.getElementsByTagName("body")[0]!;
    for (let i = 0; i < 1_500; i++) node = node.appendChild(deep.createElementNS(XHTML, "div"));
    const script = node.appendChild(deep.createElementNS(XHTML, "script"));
    node.setAttribute("onclick", "x()");
    cleanDocument(deep);
    expect(script.isConnected).toBe(false);
    expect(node.hasAttribute("onclick")).toBe(false);
  });

  it("drops internal DTD subsets, so entities cannot expand", () => {
    const text = `<!DOCTYPE html [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;">]><html/>`;
    expect(stripInternalSubset(text).replace(/\s+>/, ">")).toBe("<!DOCTYPE html><html/>");
  });
});

describe("backgrounds painted in the page", () => {
  it.each([
    ['rgb(0, 0, 0) url("http://127.0.0.1:9/x.png") repeat', "rgb(0, 0, 0) none repeat"],
    ["url(https://example.invalid/a.png), url('blob:http://x/y')", "none, url('blob:http://x/y')"],
    ['url("data:image/png;base64,AAAA") no-repeat', 'url("data:image/png;base64,AAAA") no-repeat'],
  ])("keeps only local images of %s", (input, output) => {
    expect(pageSafeBackground(input)).toBe(output);
  });
});

describe("an SVG section", () => {
  const SVG = `<?xml version="1.0"?>
<?xml-stylesheet type="text/css" href="http://127.0.0.1:9/remote.css"?>
<?xml-stylesheet type="text/css" href="page.css"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 10 10">
<style>@import url("http://127.0.0.1:9/i.css"); @import "local.css"; rect { fill: url(#g); background: url(//127.0.0.1:9/b.png) }</style>
<image id="remote" xlink:href="https://127.0.0.1:9/a.png"/><image id="plain" href="HTTP://127.0.0.1:9/b.png"/>
<image id="local" xlink:href="blob:http://x/y"/><image id="relative" href="images/a.png"/>
<rect id="styled" style="fill: url('http://127.0.0.1:9/f.svg#p')"/><script>parent.canary = 1</script></svg>`;
  const doc = makeSvgInert(new DOMParser().parseFromString(SVG, "image/svg+xml"));
  const text = new XMLSerializer().serializeToString(doc);

  it("drops every reference outside the book and keeps the book's own", () => {
    expect(text).not.toContain("127.0.0.1");
    expect(text).toContain('href="page.css"');
    expect(text).toContain('@import "local.css"');
    expect(text).toContain("url(#g)");
    expect(doc.getElementById("local")!.getAttribute("xlink:href")).toBe("blob:http://x/y");
    expect(doc.getElementById("relative")!.getAttribute("href")).toBe("images/a.png");
    expect(doc.getElementsByTagName("script")).toHaveLength(0);
  });
});
