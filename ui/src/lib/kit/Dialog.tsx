import "./kit.css";
import type { Signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { kitTexts } from "../texts";
import { Icon } from "./Icon";
import { useInstanceId } from "./ids";
import { lookAgainUnderPointer, openDialogs } from "./layers";
import { ToastStack } from "./ToastStack";

export interface DialogProps {
  open: Signal<boolean>;
  title: string;
  description?: string;
  children?: ComponentChildren;
  footer?: ComponentChildren;
  width?: number;
  // A sheet whose content arrives in parts and varies in length: it is this tall (or the window's
  // height less a margin) from its first frame, and its body scrolls what does not fit.
  height?: number;
  onclose?: () => void;
  testid?: string;
}

// A modal sheet on the native dialog element. The user closes it with its close button or Escape,
// never by clicking beside it; the sheet's content exists only while it is open. The topmost open
// dialog holds the page's toasts, so that they stay above its backdrop.
export function Dialog({ open, title, description, children, footer, width = 460, height, onclose, testid }: DialogProps) {
  const element = useRef<HTMLDialogElement>(null);
  const titleId = useInstanceId("dialog-title");
  const isOpen = open.value;

  useLayoutEffect(() => {
    if (!isOpen) return;
    openDialogs.value = [...openDialogs.value, titleId];
    return () => {
      openDialogs.value = openDialogs.value.filter((id) => id !== titleId);
    };
  }, [isOpen]);
  const topmost = isOpen && openDialogs.value.at(-1) === titleId;

  useLayoutEffect(() => {
    const dialog = element.current;
    if (!dialog) return;
    if (isOpen && !dialog.open) {
      dialog.showModal();
      lookAgainUnderPointer();
    } else if (!isOpen && dialog.open) dialog.close();
  }, [isOpen]);

  const closeByUser = () => {
    open.value = false;
    onclose?.();
  };

  return (
    <dialog
      ref={element}
      class={height === undefined ? "dialog" : "dialog fixed"}
      style={height === undefined ? { "--w": `${width}px` } : { "--w": `${width}px`, "--h": `${height}px` }}
      aria-labelledby={titleId}
      data-testid={testid}
      onCancel={(event) => {
        event.preventDefault();
        closeByUser();
      }}
    >
      {isOpen ? (
        <div class="sheet">
          <header>
            <div class="head">
              <h2 id={titleId}>{title}</h2>
              {description ? <p class="desc">{description}</p> : null}
            </div>
            <button type="button" class="x" aria-label={kitTexts.close} onClick={closeByUser}>
              <Icon name="close" size={16} />
            </button>
          </header>
          <div class="body">{children}</div>
          {footer ? <footer>{footer}</footer> : null}
        </div>
      ) : null}
      {topmost ? <ToastStack inDialog /> : null}
    </dialog>
  );
}
