// The logo's mark: a wide, many-lobed cloud with a flat base in light sky blue, a bright blue lobe
// at its upper left, a pale lobe at its lower left and two sun-yellow lobes at its right. Four
// shapes, each filled by its own vertical gradient (listed bottom colour first).
export const LOGO_VIEW_BOX = "46 260 1188 622";
export const LOGO_WIDTH = 1188;
export const LOGO_HEIGHT = 622;

export interface LogoShape {
  d: string;
  stops: [offset: number, color: string][];
}

export const logoShapes: LogoShape[] = [
  {
    d: "M206.4 860A100 100 0 0 1 252.3 670A200 200 0 0 1 513.3 450.3A270 270 0 0 1 1027.9 593.7A140 140 0 0 1 1112 860Z",
    stops: [
      [0, "#6CC5FB"],
      [0.5, "#C4E2F9"],
      [0.56, "#A8DDF9"],
      [1, "#F9FAFB"],
    ],
  },
  {
    d: "M280 560a120 120 0 1 0 240 0a120 120 0 1 0 -240 0ZM415 470a105 105 0 1 0 210 0a105 105 0 1 0 -210 0Z",
    stops: [
      [0, "#0881FE"],
      [1, "#6ACDFB"],
    ],
  },
  {
    d: "M133.4 860A90 90 0 1 1 266.9 743.3A70 70 0 0 1 343.3 860Z",
    stops: [
      [0, "#C0E2F9"],
      [1, "#EDF7FB"],
    ],
  },
  {
    d: "M910 640a100 100 0 1 0 200 0a100 100 0 1 0 -200 0ZM1034 765a84 84 0 1 0 168 0a84 84 0 1 0 -168 0Z",
    stops: [
      [0, "#FED142"],
      [1, "#FDDF6A"],
    ],
  },
];

function gradient(id: string, shape: LogoShape): string {
  const stops = shape.stops.map(([offset, color]) => `<stop offset="${offset}" stop-color="${color}"/>`).join("");
  return `<linearGradient id="${id}" x1="0" y1="1" x2="0" y2="0">${stops}</linearGradient>`;
}

// The page icon: the mark at about 79 % on a rounded deep-blue tile with two soft glows, a sheen
// and a thin white inner border.
export function faviconSvg(): string {
  const scale = (1024 * 0.79) / LOGO_WIDTH;
  const x = (1024 - LOGO_WIDTH * scale) / 2;
  const y = (1024 - LOGO_HEIGHT * scale) / 2;
  const marks = logoShapes.map((shape, index) => `<path d="${shape.d}" fill="url(#m${index})"/>`).join("");
  return [
    `<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024">`,
    "<defs>",
    `<linearGradient id="tile" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#0950B8"/><stop offset="0.55" stop-color="#073D90"/><stop offset="1" stop-color="#062F70"/></linearGradient>`,
    `<radialGradient id="sun" cx="0.85" cy="0.12" r="0.6"><stop offset="0" stop-color="#FED142" stop-opacity="0.24"/><stop offset="1" stop-color="#FED142" stop-opacity="0"/></radialGradient>`,
    `<radialGradient id="sky" cx="0.12" cy="0.9" r="0.65"><stop offset="0" stop-color="#6CC5FB" stop-opacity="0.4"/><stop offset="1" stop-color="#6CC5FB" stop-opacity="0"/></radialGradient>`,
    `<linearGradient id="sheen" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#FFFFFF" stop-opacity="0.2"/><stop offset="0.4" stop-color="#FFFFFF" stop-opacity="0"/></linearGradient>`,
    ...logoShapes.map((shape, index) => gradient(`m${index}`, shape)),
    "</defs>",
    `<rect width="1024" height="1024" rx="232" fill="url(#tile)"/>`,
    `<rect width="1024" height="1024" rx="232" fill="url(#sun)"/>`,
    `<rect width="1024" height="1024" rx="232" fill="url(#sky)"/>`,
    `<rect width="1024" height="1024" rx="232" fill="url(#sheen)"/>`,
    `<rect x="6" y="6" width="1012" height="1012" rx="226" fill="none" stroke="#FFFFFF" stroke-opacity="0.28" stroke-width="12"/>`,
    `<g transform="translate(${x.toFixed(2)} ${y.toFixed(2)}) scale(${scale.toFixed(5)}) translate(-46 -260)">${marks}</g>`,
    "</svg>",
    "",
  ].join("\n");
}
