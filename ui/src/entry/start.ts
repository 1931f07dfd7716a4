// Starts the interface: renders the app module's root component into the element that holds the
// page's boot script.
import { h, render, type ComponentType } from "preact";

export interface AppModule {
  Root: ComponentType;
}

export function start(app: AppModule, target: Element): void {
  render(h(app.Root, {}), target);
}
