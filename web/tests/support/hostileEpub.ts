// A book that tries every way out of its frame: scripts, handlers, script URLs, nested frames,
// plug-ins, base and refresh, form targets, SVG animation of links, and remote loads (CSS url()
// and @import, images) aimed at a loopback beacon. Opening it must leave the page's canary unset
// and the beacon without a single request.
import { buildEpub, pngStub, type EpubSpec } from "./epub";

export const CANARY = "__engineCanary";

export function hostileSpec(beacon: string): EpubSpec {
  const hit = `try{parent.${CANARY}=1}catch(e){};try{top.${CANARY}=1}catch(e){}`;
  const body = `
<p id="start">Hostile book</p>
<script>${hit}</script>
<script src="evil.js"></script>
<p id="handler" onclick="${hit}" onmouseover="${hit}">handler</p>
<img id="onerror" src="missing.png" onerror="${hit}"/>
<img id="remote" src="${beacon}/img.png"/>
<img id="local" src="pic.png" width="40" height="20"/>
<a id="js" href="javascript:${hit}">javascript link</a>
<a id="web" href="https://example.invalid/page">web link</a>
<a id="mail" href="mailto:someone@example.invalid">mail link</a>
<iframe src="javascript:${hit}"></iframe>
<iframe srcdoc="&lt;script&gt;${hit}&lt;/script&gt;"></iframe>
<object data="data:text/html,&lt;script&gt;${hit}&lt;/script&gt;"><p id="fallback">fallback</p></object>
<embed src="data:text/html,&lt;script&gt;${hit}&lt;/script&gt;"/>
<form id="form" action="${beacon}/form" method="get"><input name="q" value="x"/><button id="submit" type="submit">go</button></form>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="100" height="20">
  <a id="svglink" xlink:href="#"><text y="15">svg</text>
    <animate attributeName="href" values="javascript:${hit}" dur="1s" fill="freeze"/>
    <set attributeName="xlink:href" to="javascript:${hit}"/>
  </a>
  <image href="${beacon}/svg-image.png" width="10" height="10"/>
</svg>
<p style="background-image: url(${beacon}/inline-style.png)">inline style</p>
<div style="width: 10px; height: 10px; background: url('${beacon}/div.png')"></div>`;
  return {
    title: "Hostile",
    chapters: [
      {
        id: "c1",
        title: "Hostile",
        head: `<base href="${beacon}/"/><meta http-equiv="refresh" content="0;url=${beacon}/refresh"/>
<link rel="stylesheet" href="style.css"/><link rel="stylesheet" href="${beacon}/remote.css"/>
<link rel="prefetch" href="${beacon}/prefetch"/><link rel="preconnect" href="${beacon}"/>
<style>@import url("${beacon}/import.css"); body { background: url(${beacon}/style-element.png) }</style>`,
        bodyAttributes: `onload="${hit}"`,
        body,
      },
    ],
    extras: [
      {
        id: "css",
        href: "style.css",
        mediaType: "text/css",
        data: `@import "${beacon}/nested.css"; p { background: url("${beacon}/css-url.png") } @font-face { font-family: x; src: url(${beacon}/font.woff) } body { font-family: x }`,
      },
      { id: "js", href: "evil.js", mediaType: "application/javascript", data: hit },
      { id: "pic", href: "pic.png", mediaType: "image/png", data: pngStub() },
    ],
  };
}

export const buildHostileEpub = (beacon: string) => buildEpub(hostileSpec(beacon));
