import "./kit.css";
import type { ComponentChildren, JSX } from "preact";
import { Icon, type IconName } from "./Icon";

export type ButtonVariant = "secondary" | "primary" | "ghost" | "danger";

type NativeAttributes = Omit<JSX.HTMLAttributes<HTMLElement>, "size" | "icon" | "ref" | "type">;

export interface ButtonProps extends NativeAttributes {
  variant?: ButtonVariant;
  size?: "m" | "s";
  icon?: IconName;
  busy?: boolean;
  disabled?: boolean;
  type?: "button" | "submit" | "reset";
  href?: string;
  children?: ComponentChildren;
}

// A pill button, or a link drawn as one when `href` is set. A busy button cannot be pressed and
// shows a spinner where its icon goes.
export function Button({
  variant = "secondary",
  size = "m",
  icon,
  busy = false,
  disabled,
  type = "button",
  href,
  children,
  class: extraClass,
  ...rest
}: ButtonProps) {
  const classes = ["btn", variant, size, extraClass].filter(Boolean).join(" ");
  const iconSize = size === "s" ? 14 : 16;
  if (href !== undefined) {
    return (
      <a {...(rest as JSX.HTMLAttributes<HTMLAnchorElement>)} class={classes} href={href}>
        {icon ? <Icon name={icon} size={iconSize} /> : null}
        {children}
      </a>
    );
  }
  return (
    <button {...(rest as JSX.HTMLAttributes<HTMLButtonElement>)} class={classes} type={type} disabled={Boolean(disabled) || busy} aria-busy={busy ? "true" : undefined}>
      {busy ? <span class="spin" aria-hidden="true" /> : icon ? <Icon name={icon} size={iconSize} /> : null}
      {children}
    </button>
  );
}
