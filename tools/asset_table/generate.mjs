#!/usr/bin/env node
// Turns a build of the interface into the C++ source of its asset table: every file compressed
// with Brotli under its path, the SHA-256 hashes of the script files, and per HTML page the hashes
// of its inline scripts, all in the form the content security policy takes them.
//
// Usage: generate.mjs <build folder> <output .cpp>
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

function fail(message) {
  process.stderr.write(`generate.mjs: ${message}\n`);
  process.exit(1);
}

function listFiles(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return listFiles(path);
    return entry.isFile() ? [path] : [];
  });
}

function cspHash(bytes) {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

// The text of each inline script element: everything between the end of the opening tag and the
// start of the closing tag, for script elements without a src attribute.
function inlineScripts(html) {
  const scripts = [];
  const pattern = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (const match of html.matchAll(pattern)) {
    if (!/\bsrc\s*=/i.test(match[1])) scripts.push(match[2]);
  }
  return scripts;
}

function compress(bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

function cppString(text) {
  return JSON.stringify(text);
}

function cppBytes(bytes) {
  const lines = [];
  for (let offset = 0; offset < bytes.length; offset += 24) {
    lines.push(`    ${Array.from(bytes.subarray(offset, offset + 24), (byte) => `${byte}`).join(",")},`);
  }
  return lines.join("\n");
}

function buildTable(folder) {
  const files = listFiles(folder)
    .map((file) => ({ file, path: `/${relative(folder, file).split(sep).join("/")}` }))
    .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  if (!files.some(({ path }) => path === "/index.html")) fail(`${folder} holds no index.html`);
  const entries = [];
  const scriptHashes = [];
  const pageHashes = [];
  for (const { file, path } of files) {
    const bytes = readFileSync(file);
    if (path.endsWith(".js")) scriptHashes.push(cspHash(bytes));
    if (path.endsWith(".html")) {
      pageHashes.push({ path, hashes: inlineScripts(bytes.toString("utf8")).map((script) => cspHash(Buffer.from(script, "utf8"))) });
    }
    entries.push({ path, compressed: compress(bytes), size: bytes.length });
  }
  scriptHashes.sort();
  return { entries, scriptHashes, pageHashes };
}

function renderTable({ entries, scriptHashes, pageHashes }) {
  const out = [];
  out.push("// Generated from the interface build by tools/asset_table/generate.mjs. Do not edit.");
  out.push('#include "app_context/embedded_assets.hpp"');
  out.push("");
  out.push("#include <cstdint>");
  out.push("");
  out.push("namespace vortan::desktop::app_context {");
  out.push("namespace {");
  out.push("");
  entries.forEach(({ path, compressed, size }, index) => {
    out.push(`// ${path}: ${compressed.length} of ${size} bytes`);
    out.push(`constexpr std::uint8_t file_${index}[] = {`);
    out.push(cppBytes(compressed));
    out.push("};");
  });
  out.push("");
  out.push("constexpr EmbeddedFile files[] = {");
  entries.forEach(({ path }, index) => out.push(`    {${cppString(path)}, file_${index}},`));
  out.push("};");
  out.push("");
  out.push("constexpr CspHash script_hashes[] = {");
  scriptHashes.forEach((hash) => out.push(`    {HashKind::script, ${cppString(hash)}},`));
  out.push("};");
  pageHashes.forEach(({ hashes }, index) => {
    out.push("");
    out.push(`constexpr CspHash page_${index}_hashes[] = {`);
    hashes.forEach((hash) => out.push(`    {HashKind::script, ${cppString(hash)}},`));
    out.push("};");
  });
  out.push("");
  out.push("constexpr PageHashes page_hashes[] = {");
  pageHashes.forEach(({ path }, index) => out.push(`    {${cppString(path)}, page_${index}_hashes},`));
  out.push("};");
  out.push("");
  out.push("}  // namespace");
  out.push("");
  out.push("const AssetTable& embedded_assets() {");
  out.push("  static const AssetTable table(files, script_hashes, page_hashes);");
  out.push("  return table;");
  out.push("}");
  out.push("");
  out.push("}  // namespace vortan::desktop::app_context");
  out.push("");
  return out.join("\n");
}

const [folder, output] = process.argv.slice(2);
if (!folder || !output) fail("usage: generate.mjs <build folder> <output .cpp>");
const table = buildTable(folder);
if (table.pageHashes.some(({ hashes }) => hashes.length === 0)) fail("a page has no inline boot script");
mkdirSync(dirname(output), { recursive: true });
writeFileSync(output, renderTable(table));
