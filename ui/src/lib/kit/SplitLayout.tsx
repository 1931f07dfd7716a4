import "./kit.css";
import type { ComponentChildren } from "preact";

export interface SplitLayoutProps {
  panel?: ComponentChildren;
  panelWidth?: number;
  children?: ComponentChildren;
}

// The page content, with a side panel at its right when one is given.
export function SplitLayout({ panel, panelWidth = 300, children }: SplitLayoutProps) {
  const open = panel !== undefined && panel !== null && panel !== false;
  return (
    <div class={open ? "split open" : "split"} style={open ? { "--panel-w": `${panelWidth}px` } : undefined}>
      <div class="content">{children}</div>
      {open ? <aside class="side-panel">{panel}</aside> : null}
    </div>
  );
}
