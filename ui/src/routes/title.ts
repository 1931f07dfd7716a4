import { useEffect } from "preact/hooks";
import { texts } from "../lib/texts";

// A main screen's window title: its own title, then the program's name.
export function useScreenTitle(title: string): void {
  useEffect(() => {
    document.title = `${title} | ${texts.app.title}`;
  }, [title]);
}
