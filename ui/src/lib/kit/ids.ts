import { useState } from "preact/hooks";

let issued = 0;

// An identifier unique to this component instance for the life of the page.
export function useInstanceId(prefix: string): string {
  const [id] = useState(() => `${prefix}-${++issued}`);
  return id;
}
