import "./kit.css";
import { LOGO_HEIGHT, LOGO_VIEW_BOX, LOGO_WIDTH, logoShapes } from "../assets/vortan-logo";
import { useInstanceId } from "./ids";

export interface LogoProps {
  size?: number;
  wordmark?: boolean;
  tone?: "dark" | "light";
  sub?: string;
}

export function Logo({ size = 28, wordmark = true, tone = "dark", sub }: LogoProps) {
  // Gradient ids are per instance so that several logos on one page never share them.
  const id = useInstanceId("vortan-logo");
  const height = Math.round(size * 0.85);
  const width = Math.round((height * LOGO_WIDTH) / LOGO_HEIGHT);
  return (
    <span class={`logo ${tone}`} data-testid="vortan-logo">
      <svg class="mark" viewBox={LOGO_VIEW_BOX} width={width} height={height} role="img" aria-label="Vortan">
        <defs>
          {logoShapes.map((shape, index) => (
            <linearGradient id={`${id}-${index}`} x1="0" y1="1" x2="0" y2="0" key={index}>
              {shape.stops.map(([offset, color]) => (
                <stop offset={offset} stop-color={color} key={offset} />
              ))}
            </linearGradient>
          ))}
        </defs>
        {logoShapes.map((shape, index) => (
          <path d={shape.d} fill={`url(#${id}-${index})`} key={index} />
        ))}
      </svg>
      {wordmark ? (
        <span class="words">
          <span class="name" style={{ fontSize: `${Math.round(size * 0.78)}px` }}>
            vortan
          </span>
          {sub ? <span class="sub">{sub}</span> : null}
        </span>
      ) : null}
    </span>
  );
}
