import "./kit.css";
import type { ComponentChildren } from "preact";
import { Icon, type IconName } from "./Icon";
import { Logo } from "./Logo";

export interface NavItem {
  href: string;
  label: string;
  icon: IconName;
  badge?: string;
  exact?: boolean;
}

// An item is current on its own path and, unless it is exact or the root, on the paths below it.
export function isNavActive(item: Pick<NavItem, "href" | "exact">, current: string): boolean {
  if (current === item.href) return true;
  if (item.exact || item.href === "/") return false;
  return current.startsWith(`${item.href}/`);
}

export interface AppShellProps {
  nav: NavItem[];
  current: string;
  brandHref?: string;
  navLabel?: string;
  brandSub?: string;
  notices?: ComponentChildren;
  sidebarFooter?: ComponentChildren;
  banner?: ComponentChildren;
  children?: ComponentChildren;
}

// The whole window: the sidebar with the brand, the navigation, notices and footer, and the main
// column with the page.
export function AppShell({ nav, current, brandHref = "/", navLabel = "Main", brandSub, notices, sidebarFooter, banner, children }: AppShellProps) {
  return (
    <div class="shell">
      <aside class="side">
        <a class="brand" href={brandHref}>
          <Logo size={26} tone="light" sub={brandSub} />
        </a>
        <nav aria-label={navLabel}>
          <ul class="nav">
            {nav.map((item) => {
              const active = isNavActive(item, current);
              return (
                <li key={item.href}>
                  <a href={item.href} class={active ? "active" : undefined} aria-current={active ? "page" : undefined}>
                    <Icon name={item.icon} size={17} />
                    <span>{item.label}</span>
                    {item.badge ? <span class="badge">{item.badge}</span> : null}
                  </a>
                </li>
              );
            })}
          </ul>
        </nav>
        <div class="side-notices">{notices}</div>
        <div class="side-foot">{sidebarFooter}</div>
      </aside>
      <div class="main">
        {banner}
        <main id="main">{children}</main>
      </div>
    </div>
  );
}
