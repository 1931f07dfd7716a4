// The modal dialogs open now, the topmost last. A modal dialog and its backdrop lie above every
// other part of the page, so while one is open the toasts are shown inside the topmost one.
import { signal } from "@preact/signals";

export const openDialogs = signal<readonly string[]>([]);
