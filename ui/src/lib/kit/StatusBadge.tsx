import "./kit.css";

export type BadgeTone = "neutral" | "ok" | "warn" | "danger" | "info";

export interface StatusBadgeProps {
  tone?: BadgeTone;
  label?: string;
}

export function StatusBadge({ tone = "neutral", label }: StatusBadgeProps) {
  return (
    <span class={`badge ${tone}`} data-tone={tone}>
      <span class="dot" aria-hidden="true" />
      {label}
    </span>
  );
}
