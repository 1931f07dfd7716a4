// Compiles the contracts with solc-js and keeps the result in build/artifacts.json, keyed by a hash
// of the sources and the compiler settings, so that only a change of a contract compiles again.
// Run as a program (the build does), it brings the file up to date and touches it.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, renameSync, utimesSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const contractsDir = join(here, "..", "contracts");
const buildDir = join(here, "..", "build");
const artifactsPath = join(buildDir, "artifacts.json");

const SETTINGS = {
  optimizer: { enabled: true, runs: 200 },
  evmVersion: "cancun",
  outputSelection: { "*": { "*": ["abi", "evm.bytecode.object", "evm.deployedBytecode.object"] } },
};

function readSources() {
  const sources = {};
  for (const file of readdirSync(contractsDir).sort()) {
    if (file.endsWith(".sol")) sources[file] = { content: readFileSync(join(contractsDir, file), "utf8") };
  }
  return sources;
}

function fingerprint(solcVersion, sources) {
  const hash = createHash("sha256");
  hash.update(solcVersion);
  hash.update(JSON.stringify(SETTINGS));
  for (const [name, { content }] of Object.entries(sources)) hash.update(`${name}\0${content}\0`);
  return hash.digest("hex");
}

function readCache(key) {
  try {
    const cached = JSON.parse(readFileSync(artifactsPath, "utf8"));
    return cached.key === key ? cached.contracts : null;
  } catch {
    return null;
  }
}

function compile(sources) {
  const solc = createRequire(import.meta.url)("solc");
  const output = JSON.parse(solc.compile(JSON.stringify({ language: "Solidity", sources, settings: SETTINGS })));
  const errors = (output.errors ?? []).filter((e) => e.severity === "error");
  if (errors.length) throw new Error(`the contracts do not compile:\n${errors.map((e) => e.formattedMessage).join("\n")}`);
  const contracts = {};
  for (const file of Object.values(output.contracts)) {
    for (const [name, { abi, evm }] of Object.entries(file)) {
      if (evm.bytecode.object) contracts[name] = { abi, bytecode: `0x${evm.bytecode.object}` };
    }
  }
  return { contracts, warnings: (output.errors ?? []).filter((e) => e.severity !== "error") };
}

/// Returns { Market: {abi, bytecode}, Usdg: {abi, bytecode}, ... }, compiling only when a source changed.
export function loadArtifacts() {
  const solcVersion = createRequire(import.meta.url)("solc/package.json").version;
  const sources = readSources();
  const key = fingerprint(solcVersion, sources);
  const cached = readCache(key);
  if (cached) return cached;

  const { contracts, warnings } = compile(sources);
  for (const warning of warnings) process.stderr.write(warning.formattedMessage);
  // Several test programs may compile at once: each writes its own file and renames it into place.
  mkdirSync(buildDir, { recursive: true });
  const partial = `${artifactsPath}.${process.pid}.part`;
  writeFileSync(partial, JSON.stringify({ key, contracts }));
  renameSync(partial, artifactsPath);
  return contracts;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  loadArtifacts();
  const now = new Date();
  utimesSync(artifactsPath, now, now);
}
