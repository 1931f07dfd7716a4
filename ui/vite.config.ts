import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { bootPage } from "./build-tools/boot-page.ts";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// Two builds share this configuration: the interface itself ("build/", embedded in the program)
// and the kit gallery that only the browser tests load ("build-gallery/", never embedded).
export default defineConfig(({ mode }) => {
  const gallery = mode === "gallery";
  return {
    base: "/",
    publicDir: false,
    oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
    server: { host: "127.0.0.1", port: 1420, strictPort: true },
    plugins: [bootPage({ title: gallery ? "Interface kit" : "Vortan Node" })],
    build: {
      outDir: gallery ? "build-gallery" : "build",
      emptyOutDir: true,
      target: "es2022",
      // Fonts and images stay files of the own origin: the policy admits data: URLs, but a
      // file keeps the page small and lets the web view cache it.
      assetsInlineLimit: 0,
      // The boot page lists the preloads itself.
      modulePreload: false,
      reportCompressedSize: false,
      rolldownOptions: {
        input: {
          start: here("src/entry/start.ts"),
          app: here(gallery ? "tests/gallery/app.tsx" : "src/entry/app.tsx"),
        },
        preserveEntrySignatures: "exports-only",
        output: {
          entryFileNames: "_app/immutable/entry/[name].[hash].js",
          chunkFileNames: "_app/immutable/chunks/[hash].js",
          assetFileNames: "_app/immutable/assets/[name].[hash][extname]",
        },
      },
    },
  };
});
