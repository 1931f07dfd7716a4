// Starts the program's asset server over the embedded interface and over the kit gallery, each on
// a free loopback port, and stops both by process id when the run ends.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import type { TestProject } from "vitest/node";

declare module "vitest" {
  export interface ProvidedContext {
    appUrl: string;
    galleryUrl: string;
  }
}

const buildDir = resolve(import.meta.dirname, "../../../build/tools/asset_server");

function start(program: string): Promise<{ child: ChildProcess; url: string }> {
  if (!existsSync(program)) {
    throw new Error(`${program} is missing: build the program first (cmake --build build)`);
  }
  const child = spawn(program, [], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((done, failed) => {
    let output = "";
    child.once("error", failed);
    child.once("exit", (code) => failed(new Error(`${program} exited with ${code} before listening`)));
    child.stdout!.on("data", (chunk: Buffer) => {
      output += chunk.toString();
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
      if (match?.[1]) {
        child.removeAllListeners("exit");
        done({ child, url: match[1] });
      }
    });
  });
}

export default async function setup(project: TestProject) {
  const app = await start(process.env.VORTAN_ASSET_SERVER ?? resolve(buildDir, "vortan-asset-server"));
  const gallery = await start(process.env.VORTAN_GALLERY_SERVER ?? resolve(buildDir, "vortan-gallery-server"));
  project.provide("appUrl", app.url);
  project.provide("galleryUrl", gallery.url);
  return () => {
    app.child.kill();
    gallery.child.kill();
  };
}
