// The text contrast that axe-core leaves undecided, measured on the drawn page: the window's glass
// panels and sky gradients are backgrounds axe cannot compute ("needs review"), so for each text it
// could not decide the contrast is measured on a shot of the page with every text made transparent.
// Plain script, so that Chromium (through Playwright) and the program's own web view (through
// WebDriver) run the same functions in the page.
export const WCAG_AA = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];
// The stylesheet that takes the text out of a shot, so that what remains is its background.
export const NO_TEXT =
  "*, *::before, *::after { color: transparent !important; -webkit-text-fill-color: transparent !important;" +
  " text-shadow: none !important; caret-color: transparent !important; }" +
  " ::placeholder { color: transparent !important; } svg text { fill: transparent !important; }";

// Reads the texts axe left undecided in the page: where they are, their colour and the ratio they
// need. Texts that something else covers (the content under a modal dialog's backdrop) are left out.
export function undecidedTexts(targets) {
  const parse = (text) => {
    const parts = text.match(/[\d.]+/g).map(Number);
    return [parts[0], parts[1], parts[2], parts[3] ?? 1];
  };
  const found = [];
  const elements = new Set();
  for (const target of targets) {
    const element = document.querySelector(target);
    if (element) elements.add(element);
  }
  // SVG text is out of axe's reach: the chart's axis and labels are measured the same way.
  for (const element of document.querySelectorAll("svg text")) if (element.textContent?.trim()) elements.add(element);
  for (const element of elements) {
    // The box of the element's own text, not of what it holds (a pill beside a price has its own
    // colours and is checked on its own).
    let rect = null;
    for (const child of element.childNodes) {
      if (child.nodeType !== Node.TEXT_NODE || !child.textContent?.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(child);
      const box = range.getBoundingClientRect();
      if (!rect) rect = box;
      else {
        const left = Math.min(rect.left, box.left);
        const top = Math.min(rect.top, box.top);
        rect = new DOMRect(left, top, Math.max(rect.right, box.right) - left, Math.max(rect.bottom, box.bottom) - top);
      }
    }
    if (!rect || rect.width < 1 || rect.height < 1) continue;
    if (rect.right <= 0 || rect.bottom <= 0 || rect.left >= innerWidth || rect.top >= innerHeight) continue;
    // Drawn where it stands, whole: not under another element (the page under a modal dialog's
    // backdrop), not cut by the edge of a box that scrolls or clips it.
    const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
    if (!hit || !(element.contains(hit) || hit.contains(element))) continue;
    let clipped = false;
    for (let node = element.parentElement; node && !clipped; node = node.parentElement) {
      const overflow = getComputedStyle(node);
      if (overflow.overflowX === "visible" && overflow.overflowY === "visible") continue;
      const edge = node.getBoundingClientRect();
      clipped = rect.top < edge.top - 1 || rect.bottom > edge.bottom + 1 || rect.left < edge.left - 1 || rect.right > edge.right + 1;
    }
    if (clipped) continue;
    const style = getComputedStyle(element);
    const svg = element instanceof SVGElement;
    const colour = parse(svg ? style.fill : style.color);
    for (let node = element; node; node = node.parentElement) colour[3] *= Number(getComputedStyle(node).opacity);
    const size = parseFloat(style.fontSize);
    const bold = Number(style.fontWeight) >= 700;
    const large = size >= 24 || (bold && size >= 18.66);
    const name = element.getAttribute("data-testid") ?? element.getAttribute("class") ?? "";
    const within = element.parentElement?.closest("[data-testid]")?.getAttribute("data-testid");
    found.push({
      target: `${within ? `${within} ` : ""}${element.tagName.toLowerCase()}${name ? `[${name}]` : ""}`,
      text: Array.from(element.childNodes, (child) => (child.nodeType === Node.TEXT_NODE ? child.textContent : "")).join("").trim().slice(0, 40),
      colour,
      box: { x: rect.left, y: rect.top, width: rect.width, height: rect.height },
      needed: large ? 3 : 4.5,
    });
  }
  return found;
}

// The contrast of each text on the pixels of the shot behind it: the ratio that 95 % of those
// pixels reach (a stray edge of a neighbour does not count).
export async function measuredContrast({ shot, texts }) {
  // Decoded by hand: the page's policy lets no fetch read a data: address.
  const bytes = Uint8Array.from(atob(shot), (char) => char.charCodeAt(0));
  const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
  const canvas = new OffscreenCanvas(image.width, image.height);
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  const luminance = (r, g, b) => {
    const channel = (value) => {
      const c = value / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  };
  return texts.map(({ colour, box }) => {
    // Inside the line's box by a pixel or two: its edges can touch a neighbour's border, which
    // the glyphs never reach.
    const x = Math.max(0, Math.ceil(box.x + 1));
    const y = Math.max(0, Math.ceil(box.y + 2));
    const width = Math.max(1, Math.min(image.width - x, Math.floor(box.width - 2)));
    const height = Math.max(1, Math.min(image.height - y, Math.floor(box.height - 4)));
    const pixels = context.getImageData(x, y, width, height).data;
    const ratios = [];
    for (let index = 0; index < pixels.length; index += 4) {
      const [r, g, b, a] = colour;
      const over = (fg, bg) => fg * a + bg * (1 - a);
      const text = luminance(over(r, pixels[index]), over(g, pixels[index + 1]), over(b, pixels[index + 2]));
      const ground = luminance(pixels[index], pixels[index + 1], pixels[index + 2]);
      ratios.push((Math.max(text, ground) + 0.05) / (Math.min(text, ground) + 0.05));
    }
    ratios.sort((p, q) => p - q);
    return ratios[Math.floor(ratios.length * 0.05)];
  });
}

