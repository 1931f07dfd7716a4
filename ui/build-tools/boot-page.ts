// Writes the page that the program serves first: it preloads the two entry modules with every
// module they import, links their style sheets and starts the interface from one inline script.
// The inline script is the only script the policy admits by hash, so it stays small and fixed.
import type { OutputBundle, OutputChunk } from "rolldown";
import type { Plugin } from "vite";
import { faviconSvg } from "../src/lib/assets/vortan-logo.ts";

export interface BootPageOptions {
  title: string;
}

// The inline script, exactly as it stands between its tags.
export function bootScript(startUrl: string, appUrl: string): string {
  return `
			{
				globalThis.__vortan = { base: "" };
				const element = document.currentScript.parentElement;
				Promise.all([import(${JSON.stringify(startUrl)}), import(${JSON.stringify(appUrl)})]).then(
					([runtime, app]) => runtime.start(app, element)
				);
			}
		`;
}

function entryChunk(bundle: OutputBundle, name: string): OutputChunk {
  for (const output of Object.values(bundle)) {
    if (output.type === "chunk" && output.isEntry && output.name === name) return output;
  }
  throw new Error(`the build has no entry module "${name}"`);
}

// Every chunk that the entries load before they run, entries first, each once.
function staticGraph(bundle: OutputBundle, entries: OutputChunk[]): OutputChunk[] {
  const seen = new Set<string>();
  const order: OutputChunk[] = [];
  const visit = (chunk: OutputChunk) => {
    if (seen.has(chunk.fileName)) return;
    seen.add(chunk.fileName);
    order.push(chunk);
    for (const file of chunk.imports) {
      const imported = bundle[file];
      if (imported?.type === "chunk") visit(imported);
    }
  };
  entries.forEach(visit);
  return order;
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

export function renderBootPage(title: string, modules: string[], styles: string[], script: string): string {
  const preloads = modules.map((file) => `\t\t<link rel="modulepreload" href="/${file}">`);
  const sheets = styles.map((file) => `\t\t<link href="/${file}" rel="stylesheet">`);
  return [
    "<!doctype html>",
    '<html lang="en">',
    "\t<head>",
    '\t\t<meta charset="utf-8" />',
    '\t\t<meta name="viewport" content="width=device-width, initial-scale=1" />',
    '\t\t<link rel="icon" href="/favicon.svg" type="image/svg+xml" />',
    `\t\t<title>${escapeHtml(title)}</title>`,
    ...preloads,
    ...sheets,
    "\t</head>",
    '\t<body data-preload="hover">',
    '\t\t<div style="display: contents">',
    `\t\t<script>${script}</script>`,
    "\t\t</div>",
    "\t</body>",
    "</html>",
    "",
  ].join("\n");
}

// The build's version stamp: the time in milliseconds, taken from SOURCE_DATE_EPOCH when it is set
// so that a build of the same sources can give the same bytes.
function versionStamp(): string {
  const epoch = process.env.SOURCE_DATE_EPOCH;
  const millis = epoch && /^\d+$/.test(epoch) ? Number(epoch) * 1000 : Date.now();
  return JSON.stringify({ version: String(millis) });
}

export function bootPage(options: BootPageOptions): Plugin {
  return {
    name: "vortan-boot-page",
    apply: "build",
    generateBundle(_output, bundle) {
      const start = entryChunk(bundle, "start");
      const app = entryChunk(bundle, "app");
      const graph = staticGraph(bundle, [start, app]);
      const styles: string[] = [];
      for (const chunk of graph) {
        for (const css of chunk.viteMetadata?.importedCss ?? []) {
          if (!styles.includes(css)) styles.push(css);
        }
      }
      const script = bootScript(`/${start.fileName}`, `/${app.fileName}`);
      this.emitFile({
        type: "asset",
        fileName: "index.html",
        source: renderBootPage(
          options.title,
          graph.map((chunk) => chunk.fileName),
          styles,
          script,
        ),
      });
      this.emitFile({ type: "asset", fileName: "favicon.svg", source: faviconSvg() });
      this.emitFile({ type: "asset", fileName: "_app/version.json", source: versionStamp() });
    },
  };
}
