// Starts the interface: chooses the node client, then renders the app module's root component into
// the element that holds the page's boot script.
import { h, render, type ComponentType } from "preact";
import { createShellBridge, setNodeClient } from "../lib/node";

export interface AppModule {
  Root: ComponentType;
}

// Inside the desktop shell the page talks to the node through the shell's bridge. Elsewhere only a
// build other than the embedded one runs the simulated node: the mode is settled when Vite builds,
// so the production build keeps no import of it and emits none of its code. The embedded build
// outside the shell chooses nothing, and its calls fail with a plain text.
async function chooseNodeClient(): Promise<void> {
  const shell = globalThis.__VORTAN_SHELL__;
  if (shell) {
    setNodeClient(createShellBridge(shell));
  } else if (import.meta.env.MODE !== "production") {
    const { createMockNode } = await import("../lib/mock");
    setNodeClient(createMockNode(), { simulated: true });
  }
}

export async function start(app: AppModule, target: Element): Promise<void> {
  await chooseNodeClient();
  render(h(app.Root, {}), target);
}
