import "./kit.css";
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { useElementWidth } from "./width";

export interface SplitLayoutProps {
  panel?: ComponentChildren;
  panelWidth?: number;
  // The width the content needs to show whole: when the panel beside it would leave less, the
  // panel goes under the content instead (and is scrolled to as it opens) rather than narrowing it.
  contentMin?: number;
  children?: ComponentChildren;
}

const GAP_PX = 12;

// The page content, with a side panel at its right when one is given.
export function SplitLayout({ panel, panelWidth = 300, contentMin = 0, children }: SplitLayoutProps) {
  const open = panel !== undefined && panel !== null && panel !== false;
  const { ref, width } = useElementWidth<HTMLDivElement>();
  const aside = useRef<HTMLElement>(null);
  const under = open && width > 0 && width - panelWidth - GAP_PX < contentMin;
  useEffect(() => {
    if (under) aside.current?.scrollIntoView({ block: "nearest" });
  }, [under]);
  const classes = ["split", open ? "open" : "", under ? "under" : ""].filter(Boolean).join(" ");
  return (
    <div ref={ref} class={classes} style={open ? { "--panel-w": `${panelWidth}px` } : undefined}>
      <div class="content">{children}</div>
      {open ? (
        <aside ref={aside} class="side-panel">
          {panel}
        </aside>
      ) : null}
    </div>
  );
}
