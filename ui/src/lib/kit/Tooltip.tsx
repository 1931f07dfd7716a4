import "./kit.css";
import { useRef } from "preact/hooks";
import { Icon } from "./Icon";
import { useInstanceId } from "./ids";

export interface TooltipProps {
  text: string;
  label: string;
}

const EDGE = 8;

// Centred over its button and kept 8 px inside the window; below the button when there is no
// room above it.
export function placeBubble(
  button: { left: number; width: number; top: number; bottom: number },
  bubble: { width: number; height: number },
  windowWidth: number,
): { left: number; top: number } {
  const centred = button.left + button.width / 2 - bubble.width / 2;
  const left = Math.min(Math.max(EDGE, centred), windowWidth - bubble.width - EDGE);
  const above = button.top - EDGE - bubble.height;
  return { left, top: above >= EDGE ? above : button.bottom + EDGE };
}

export function Tooltip({ text, label }: TooltipProps) {
  const id = useInstanceId("tip");
  const button = useRef<HTMLButtonElement>(null);
  const bubble = useRef<HTMLDivElement>(null);

  const open = () => {
    const element = bubble.current;
    if (!element || !button.current || element.matches(":popover-open")) return;
    element.showPopover();
    const { left, top } = placeBubble(button.current.getBoundingClientRect(), element.getBoundingClientRect(), window.innerWidth);
    element.style.left = `${left}px`;
    element.style.top = `${top}px`;
  };
  const close = () => {
    if (bubble.current?.matches(":popover-open")) bubble.current.hidePopover();
  };

  return (
    <>
      <button
        ref={button}
        type="button"
        class="tip"
        aria-label={label}
        aria-describedby={id}
        onPointerEnter={open}
        onPointerLeave={close}
        onFocus={open}
        onBlur={close}
        onClick={open}
      >
        <Icon name="info" size={14} />
      </button>
      <div ref={bubble} id={id} class="bubble" role="tooltip" popover="manual">
        {text}
      </div>
    </>
  );
}
