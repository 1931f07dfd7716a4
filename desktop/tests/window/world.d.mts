// The types of the world's helpers that the interface's TypeScript tests use.
import type { ChildProcess } from "node:child_process";

export interface Deployment {
  rpc_url: string;
  chain_id: number;
  market: string;
  usdg: string;
  start_block: number;
  relays_url?: string;
  verifier_kind?: string;
}

export interface Program extends ChildProcess {
  output: string;
  ended: Promise<{ code: number | null; signal: string | null }>;
}

export interface ControlledNode {
  name: string;
  dataDir: string;
  program: Program;
  control?: { port: number; token: string } | null;
}

export function windowCases(folderPrefix: string): { binary: string | undefined; display: { display: string; stop: () => Promise<void> } | undefined; root: string | undefined };
export function dataDirOn(chain: { deployment: Deployment }, folder: string): string;
// The program in its window, driven through WebKit's automation.
export interface Desktop {
  program: Program;
  // Runs `body` (a function's source, called with `args`) in the window's page and answers its value.
  run(body: string, ...args: unknown[]): Promise<unknown>;
  stop(): Promise<void>;
}

export function startDesktop(options: {
  binary: string;
  display: string;
  dataDir: string;
  env?: Record<string, string>;
  artifacts: string;
  prefix?: string[];
}): Promise<Desktop>;
export interface Offer {
  price: string;
  capacity_bytes: number;
  max_duration: number;
  tolerance_bps: number;
  auto_match: boolean;
}
export function startProvider(options: {
  binary: string;
  deployment: Deployment;
  display: string;
  folder: string;
  name: string;
  offer?: Offer;
}): Promise<ControlledNode & { address: string; disk: string }>;
export function startChain(): Promise<{ deployment: Deployment; stop: () => Promise<void> }>;
export function startDisplay(): Promise<{ display: string; stop: () => Promise<void> }>;
export function startProcess(command: string, args: string[], options?: object): Program;
export function stopProcess(child: ChildProcess | undefined): Promise<void>;
export function writeConfig(dataDir: string, deployment: Deployment, prover?: object): void;
export function call(node: ControlledNode, command: string, req?: unknown): Promise<unknown>;
export function eventually<T>(probe: () => Promise<T | undefined> | T | undefined, ms: number, what: string): Promise<T>;
export function startWorld(
  out: string,
  relayBinary: string,
  options?: string[],
): Promise<{ child: Program; stop: () => Promise<void> }>;
