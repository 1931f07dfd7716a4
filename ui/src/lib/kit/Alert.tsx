import "./kit.css";
import type { ComponentChildren } from "preact";
import { Icon } from "./Icon";

export type AlertTone = "info" | "ok" | "warn" | "danger";

export interface AlertProps {
  tone?: AlertTone;
  live?: boolean;
  title: string;
  children?: ComponentChildren;
  actions?: ComponentChildren;
  testid?: string;
}

export function Alert({ tone = "info", live = false, title, children, actions, testid }: AlertProps) {
  const icon = tone === "ok" ? "check" : tone === "info" ? "info" : "alert";
  return (
    <div class={`alert ${tone}`} role={live ? "alert" : undefined} data-testid={testid}>
      <span class="ic">
        <Icon name={icon} size={18} />
      </span>
      <div class="content">
        <p class="title">{title}</p>
        {children ? <div class="text">{children}</div> : null}
      </div>
      {actions ? <div class="actions">{actions}</div> : null}
    </div>
  );
}
