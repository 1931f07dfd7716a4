// No module of src/ reaches itself through its imports. A circle makes the order in which modules
// are evaluated depend on which one is loaded first, so a binding can be read before it exists;
// dynamic imports (the route table's pages) count, since a page that imports the table that loads
// it closes a circle as well.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const ui = resolve(import.meta.dirname, "../..");
const SOURCE = /\.(ts|tsx)$/;
// `import … from "./x"`, `export … from "./x"`, `import "./x"` and `import("./x")`.
const SPECIFIER = /\bfrom\s+"(\.[^"]+)"|\bimport\s+"(\.[^"]+)"|\bimport\(\s*"(\.[^"]+)"\s*\)/g;

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return SOURCE.test(name) ? [path] : [];
  });
}

// The module file a relative specifier names, or none for an asset (a style sheet, a font).
function resolveSpecifier(from: string, specifier: string, known: Set<string>): string | undefined {
  const base = resolve(dirname(from), specifier);
  return [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")].find((path) => known.has(path));
}

// Each module's imports among the given files.
function importGraph(files: string[], read: (path: string) => string): Map<string, string[]> {
  const known = new Set(files);
  return new Map(
    files.map((file) => {
      const targets = [...read(file).matchAll(SPECIFIER)]
        .map((match) => resolveSpecifier(file, match[1] ?? match[2] ?? match[3]!, known))
        .filter((target): target is string => target !== undefined);
      return [file, [...new Set(targets)]];
    }),
  );
}

// Every circle found by a depth-first walk, each as the modules along it with the first repeated
// at the end; one circle per back edge.
function circles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (node: string) => {
    state.set(node, "open");
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "open") found.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(node, "done");
  };
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) visit(node);
  return found;
}

describe("the import graph", () => {
  it("finds a circle through a dynamic import, and none in a chain", () => {
    const texts: Record<string, string> = {
      "/m/router.ts": 'export const routes = { "/": () => import("./page") };',
      "/m/page.tsx": 'import { navigate } from "./router";\nimport "./page.css";',
      "/m/navigation.ts": 'import type { X } from "./lib";',
      "/m/lib/index.ts": 'export * from "./kit";',
      "/m/lib/kit.ts": "export type X = number;",
    };
    const graph = importGraph(Object.keys(texts), (path) => texts[path]!);
    expect(graph.get("/m/navigation.ts")).toEqual(["/m/lib/index.ts"]);
    expect(circles(graph)).toEqual([["/m/page.tsx", "/m/router.ts", "/m/page.tsx"]]);
  });

  it("of src/ has no circle", () => {
    const files = sources(join(ui, "src"));
    const graph = importGraph(files, (path) => readFileSync(path, "utf8"));
    const named = circles(graph).map((circle) => circle.map((path) => relative(ui, path)).join(" → "));
    expect(named).toEqual([]);
  });
});
