// The types of the contrast measurement that runs in the page (drawn-contrast.mjs).
export const WCAG_AA: string[];
export const NO_TEXT: string;

export interface Undecided {
  target: string;
  text: string;
  // The text's colour as drawn: its RGB and its alpha times the opacity of its ancestors.
  colour: [number, number, number, number];
  box: { x: number; y: number; width: number; height: number };
  needed: number;
}

// Reads the texts axe left undecided in the page (their selectors): where they are, their colour
// and the ratio they need. Texts that something else covers are left out. Runs in the page.
export function undecidedTexts(targets: string[]): Undecided[];
// The contrast of each text on the pixels behind it in `shot` (a PNG, base64). Runs in the page.
export function measuredContrast(input: { shot: string; texts: Undecided[] }): Promise<number[]>;
