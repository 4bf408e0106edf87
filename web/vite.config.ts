import { cpSync, existsSync } from "node:fs";
import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";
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

export default defineConfig({
  plugins: [react(), copyStaticTrees()],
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
