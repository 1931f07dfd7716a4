// The sockets that listen on a TCP port of this machine, from the kernel's tables, for the
// launcher's tests and the stand-in they run in the world.
import { readFileSync } from "node:fs";

// The inodes of the sockets listening on `port`, from the kernel's tables. An inode names one
// socket while it exists, so a socket of the world stays told apart from one that another test
// binds to the same port after the world has let it go.
export function listeningSockets(port) {
  const inodes = [];
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let lines = [];
    try {
      lines = readFileSync(table, "utf8").trim().split("\n").slice(1);
    } catch {
      continue;
    }
    for (const line of lines) {
      const fields = line.trim().split(/\s+/);
      const local = fields[1] ?? "";
      const listening = fields[3] === "0A";
      if (listening && parseInt(local.slice(local.lastIndexOf(":") + 1), 16) === port) inodes.push(fields[9]);
    }
  }
  return inodes;
}
