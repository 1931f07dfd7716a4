// The modal dialogs open now, the topmost last. A modal dialog and its backdrop lie above every
// other part of the page, so while one is open the toasts are shown inside the topmost one.
import { signal } from "@preact/signals";

export const openDialogs = signal<readonly string[]>([]);

// Has the web view look again at what lies under the pointer. A hint the engine draws for an
// element's title is taken down only when the pointer moves or the page scrolls, so a modal
// opened under a pointer at rest (by the keyboard, by the program, or by a click the engine was
// handed rather than one from the pointer) would leave the hint of the element below drawn over
// it. Scrolling the page one pixel and back in the same task shows nothing, and the engine then
// finds the dialog under the pointer, which has no hint.
export function lookAgainUnderPointer(): void {
  const page = document.scrollingElement;
  if (!(page instanceof HTMLElement)) return;
  const { scrollLeft, scrollTop } = page;
  const overflow = page.style.overflow;
  const room = document.createElement("div");
  room.setAttribute("aria-hidden", "true");
  room.style.cssText = "position:absolute;left:0;top:0;width:1px;height:calc(100vh + 2px);pointer-events:none;visibility:hidden";
  document.body.appendChild(room);
  page.style.overflow = "scroll";
  page.scrollTo(scrollLeft, scrollTop + 1);
  page.scrollTo(scrollLeft, scrollTop);
  page.style.overflow = overflow;
  room.remove();
}
