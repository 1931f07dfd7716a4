import "./kit.css";
import type { ComponentChildren } from "preact";
import { Icon, type IconName } from "./Icon";

export interface KpiCardProps {
  label: string;
  value: string;
  sub?: string;
  icon?: IconName;
  accent?: "sun";
  tone?: "default" | "ok" | "warn" | "danger";
  testid?: string;
  extra?: ComponentChildren;
}

export function KpiCard({ label, value, sub, icon, accent, tone = "default", testid, extra }: KpiCardProps) {
  return (
    <section class={tone === "default" ? "kpi" : `kpi ${tone}`} aria-label={label} data-testid={testid}>
      <div class="top">
        <span class="label">{label}</span>
        {icon ? (
          <span class={accent === "sun" ? "ic sun" : "ic"}>
            <Icon name={icon} size={14} />
          </span>
        ) : null}
      </div>
      <div class="value">{value}</div>
      {sub ? <div class="sub">{sub}</div> : null}
      {extra}
    </section>
  );
}

export function KpiRow({ children }: { children: ComponentChildren }) {
  return (
    <div class="kpis" data-testid="kpi-row">
      {children}
    </div>
  );
}
