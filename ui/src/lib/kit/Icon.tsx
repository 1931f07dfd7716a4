import "./kit.css";

// Each icon is one stroke path on a 24 × 24 grid, drawn in the current text colour.
const paths = {
  upload: "M12 15V4 M7.5 8.5 12 4l4.5 4.5 M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4",
  download: "M12 4v11 M7.5 10.5 12 15l4.5-4.5 M4 14v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4",
  folder: "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
  file: "M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z M14 3v5h5",
  search: "M18 11a7 7 0 1 1-14 0a7 7 0 1 1 14 0z M16 16l4.5 4.5",
  rent: "M8 18H7a4 4 0 0 1-.5-7.97A6 6 0 0 1 18 9.5a4 4 0 0 1-1 8.5h-1 M12 20v-7 M9 15.5l3-3 3 3",
  host: "M5 4h14a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1z M5 13h14a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z M8 7.5h.01 M8 16.5h.01",
  book: "M4 6h16 M4 10h11 M4 14h14 M4 18h8",
  wallet: "M4 7.5A2.5 2.5 0 0 1 6.5 5H17v3 M4 7.5v10A1.5 1.5 0 0 0 5.5 19H20V8H6.5A2.5 2.5 0 0 1 4 5.5 M16 13.5h.01",
  activity: "M3 12h4l3-7 4 14 3-7h4",
  close: "M6 6l12 12 M18 6 6 18",
  check: "M5 12.5l4.5 4.5L19 7.5",
  alert: "M10.3 4.3a2 2 0 0 1 3.4 0l7.5 13a2 2 0 0 1-1.7 3.2H4.5a2 2 0 0 1-1.7-3.2z M12 9.5v4 M12 17h.01",
  info: "M21 12a9 9 0 1 1-18 0a9 9 0 1 1 18 0z M12 11v5 M12 8h.01",
  globe: "M21 12a9 9 0 1 1-18 0a9 9 0 1 1 18 0z M3.8 9h16.4 M3.8 15h16.4 M12 3a14 14 0 0 1 0 18a14 14 0 0 1 0-18z",
  lock: "M7 11h10a2 2 0 0 1 2 2v6a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2v-6a2 2 0 0 1 2-2z M8 11V7a4 4 0 0 1 8 0v4",
  key: "M11 12a4 4 0 1 1-8 0a4 4 0 1 1 8 0z M11 12h10 M18 12v3 M21 12v2.5",
  send: "M21 3 10.5 13.5 M21 3l-6.5 18-4-7.5L3 9.5z",
  copy: "M10 9h9a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1z M15 9V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v9a1 1 0 0 0 1 1h4",
  refresh: "M19.5 10A8 8 0 0 0 5.6 7.2L4 9 M4 4.5V9h4.5 M4.5 14a8 8 0 0 0 13.9 2.8L20 15 M20 19.5V15h-4.5",
  shield: "M12 3l8 3v6c0 4.5-3.4 8.3-8 9-4.6-.7-8-4.5-8-9V6z M8.5 12l2.5 2.5 4.5-5",
  coin: "M21 12a9 9 0 1 1-18 0a9 9 0 1 1 18 0z M14.5 9.5c-.4-1-1.3-1.5-2.5-1.5-1.5 0-2.5.8-2.5 2s1 1.6 2.5 2 2.5.8 2.5 2-1 2-2.5 2c-1.2 0-2.1-.5-2.5-1.5 M12 6.5V8 M12 16v1.5",
  chevron: "M9.5 6l6 6-6 6",
  external: "M14 4h6v6 M20 4l-8.5 8.5 M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5",
  terminal: "M4 5h16a1 1 0 0 1 1 1v12a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1z M7 10l3 2.5L7 15 M12.5 15H17",
  windows: "M4 4h7v7H4z M13 4h7v7h-7z M4 13h7v7H4z M13 13h7v7h-7z",
  linux: "M12 3c-2.5 0-4 2-4 5 0 2-1 3.2-2.5 5.5S4.2 18.2 6 19.5 9 21 12 21s4.2-.2 6-1.5-.5-3.7-2-6S16 10 16 8c0-3-1.5-5-4-5z M10.5 8h.01 M13.5 8h.01",
  trash: "M4 7h16 M9 7V4.5h6V7 M6 7l1 12.5a1.5 1.5 0 0 0 1.5 1.5h7a1.5 1.5 0 0 0 1.5-1.5L18 7 M10 11v6 M14 11v6",
  plus: "M12 5v14 M5 12h14",
  bolt: "M13 3 5 13.5h6L10 21l8-10.5h-6z",
} as const;

export type IconName = keyof typeof paths;
export const iconNames = Object.keys(paths) as IconName[];

export interface IconProps {
  name: IconName | string;
  size?: number;
  label?: string;
}

export function Icon({ name, size = 16, label }: IconProps) {
  const d = (paths as Record<string, string>)[name];
  return (
    <svg
      class="icon"
      viewBox="0 0 24 24"
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      stroke-width="1.75"
      stroke-linecap="round"
      stroke-linejoin="round"
      focusable="false"
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : "true"}
      data-icon={name}
    >
      {d ? <path d={d} /> : null}
    </svg>
  );
}
