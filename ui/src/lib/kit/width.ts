import { useLayoutEffect, useRef, useState } from "preact/hooks";

// The element's own width in pixels, followed as it changes; 0 until it is measured.
export function useElementWidth<E extends Element>() {
  const ref = useRef<E>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    setWidth(element.getBoundingClientRect().width);
    const observer = new ResizeObserver((entries) => {
      for (const entry of entries) setWidth(entry.contentRect.width);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  return { ref, width };
}

// The columns that stay at this width: a column with `hideAt` goes once the width is at most that.
export function visibleColumns<C extends { hideAt?: number }>(columns: C[], width: number): C[] {
  return width === 0 ? columns : columns.filter((column) => column.hideAt === undefined || width > column.hideAt);
}
