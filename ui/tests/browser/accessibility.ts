// The accessibility audit of a page as it is drawn in Chromium: axe-core's WCAG 2.1 A and AA
// rules, and the text contrast that axe leaves undecided, measured on the drawn page
// (drawn-contrast.mjs, which the program's own web view runs too).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { NO_TEXT, WCAG_AA, measuredContrast, undecidedTexts } from "./drawn-contrast.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export interface Finding {
  rule: string;
  target: string;
  detail: string;
}

// Every WCAG 2.1 AA finding on the page as it stands, empty when it passes.
export async function audit(page: Page): Promise<Finding[]> {
  await page.evaluate(() => document.fonts.ready);
  // A dialog that is still growing into place would be measured at one size and shot at another.
  await page.evaluate(() => document.getAnimations().forEach((animation) => animation.finish()));
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const result = await page.evaluate(
    (tags) =>
      (window as unknown as { axe: typeof import("axe-core") }).axe.run(document, {
        runOnly: { type: "tag", values: tags },
        resultTypes: ["violations", "incomplete"],
      }),
    WCAG_AA,
  );
  const findings: Finding[] = result.violations.flatMap((violation) =>
    violation.nodes.map((node) => ({
      rule: violation.id,
      target: node.target.join(" "),
      detail: node.failureSummary ?? violation.help,
    })),
  );
  const undecided = result.incomplete
    .filter((entry) => entry.id === "color-contrast")
    .flatMap((entry) => entry.nodes.map((node) => node.target.join(" ")));
  const texts = await page.evaluate(undecidedTexts, undecided);
  const style = await page.addStyleTag({ content: NO_TEXT });
  const shot = (await page.screenshot({ animations: "disabled" })).toString("base64");
  await style.evaluate((element) => (element as Element).remove());
  const ratios = await page.evaluate(measuredContrast, { shot, texts });
  texts.forEach((text, index) => {
    const ratio = ratios[index]!;
    if (ratio < text.needed) {
      findings.push({
        rule: "color-contrast (drawn)",
        target: text.target,
        detail: `"${text.text}" ${ratio.toFixed(2)}:1, needs ${text.needed}:1`,
      });
    }
  });
  return findings;
}
