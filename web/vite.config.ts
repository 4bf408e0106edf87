import { createHash } from "node:crypto";
import { cpSync, existsSync } from "node:fs";
import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig, runnerImport, type Plugin } from "vite";
import { writePdfVendor } from "./scripts/pdfVendor.ts";
import { developmentPolicy } from "./scripts/policy.ts";

const root = import.meta.dirname;
// QV_WEB_OUT lets a second build land beside web/dist (the native build takes it as QV_WEB_DIST).
const outDir = resolve(root, process.env.QV_WEB_OUT ?? "dist");

// The translation files and the PDF renderer's files are served as they are, beside the bundle.
function copyStaticTrees(): Plugin {
  return {
    name: "quorvel-static-trees",
    apply: "build",
    buildStart() {
      writePdfVendor(resolve(root, "vendor"));
    },
    closeBundle() {
      for (const tree of ["locales", "vendor"]) {
        const from = resolve(root, tree);
        // The vendor tree's version stamp stays out of the build.
        if (existsSync(from))
          cpSync(from, resolve(outDir, tree), {
            recursive: true,
            filter: (src) => !src.endsWith(".package"),
          });
      }
    },
  };
}

// antd's component styles, built once here (scripts/componentStyles.tsx) instead of in the page
// at start-up, as one stylesheet linked ahead of the application's own stylesheets and script:
// the application's rules keep overriding antd's, as they do when antd prepends its styles at
// run time. The development server keeps building them in the page.
function componentStyleSheet(): Plugin {
  let href = "";
  return {
    name: "quorvel-component-styles",
    apply: "build",
    async buildStart() {
      const { module } = await runnerImport<typeof import("./scripts/componentStyles.tsx")>(
        resolve(root, "scripts/componentStyles.tsx"),
        { configFile: false, logLevel: "warn" },
      );
      const sheet = module.buildComponentStyleSheet();
      if (sheet.themeDependent.length > 0)
        this.warn(
          `left to run time, as they differ between light and dark: ${sheet.themeDependent.join(", ")}`,
        );
      const hash = createHash("sha256").update(sheet.css).digest("hex").slice(0, 10);
      const fileName = `assets/components-${hash}.css`;
      this.emitFile({ type: "asset", fileName, source: sheet.css });
      href = `/${fileName}`;
    },
    transformIndexHtml: {
      order: "post",
      handler(html) {
        const link = `<link rel="stylesheet" href="${href}">\n    `;
        const first = html.search(/<link rel="stylesheet"|<script/);
        if (first < 0) throw new Error("quorvel-component-styles: index.html has no stylesheet or script");
        return html.slice(0, first) + link + html.slice(first);
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), copyStaticTrees(), componentStyleSheet()],
  resolve: { alias: { "@": resolve(root, "src") } },
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
    headers: { "Content-Security-Policy": developmentPolicy() },
  },
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    chunkSizeWarningLimit: 4096,
  },
});
