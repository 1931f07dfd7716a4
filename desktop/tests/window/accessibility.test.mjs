// The program's own web view against WCAG 2.1 A and AA: axe-core's rules and the drawn-contrast
// measurement of the Chromium cases, injected into the page through WebKit's WebDriver, on each
// screen and dialog a new user reaches on the dev chain, from the onboarding's first choice to the
// hosting screen's storage form and the question before removing the folder.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { NO_TEXT, WCAG_AA, measuredContrast, undecidedTexts } from "../../../ui/tests/browser/drawn-contrast.mjs";
import { onboardInWindow, shotName } from "../e2e/market.mjs";
import { dataDirOn, eventually, startChain, startDesktop, windowCases } from "./world.mjs";

const artifacts = join(process.env.VORTAN_TEST_ARTIFACTS ?? join(tmpdir(), "vortan-desktop-artifacts"), "accessibility");
const axeSource = readFileSync(createRequire(new URL("../../../ui/package.json", import.meta.url)).resolve("axe-core/axe.min.js"), "utf8");
const shared = windowCases("vortan-a11y-");

// Every finding on the page as it stands, as "rule target: why": axe's WCAG 2.1 A and AA rules,
// and the contrast of each text axe left undecided, measured on the window's own drawing as the
// Chromium cases measure it. The scripts go in through WebDriver, which the page's policy does not
// govern; animations are finished first, so that a dialog is checked at its place and size. The
// page is live (its node sends statuses, a toast comes after a save): a toast or a sheet that began
// to move, or a text that moved, between the audit's start and its shot was measured half drawn
// ("Storage location saved." 2.07:1), so such an audit is done again until one sees the page at rest.
async function audit(desktop) {
  for (let attempt = 1; ; attempt += 1) {
    const { findings, atRest } = await auditOnce(desktop);
    if (atRest || attempt === 5) return findings;
  }
}

async function auditOnce(desktop) {
  await desktop.run(`() => document.fonts.ready.then(() => document.getAnimations().forEach((animation) => animation.finish()))`);
  if (!(await desktop.run(`() => "axe" in window`))) await desktop.run(`() => { ${axeSource}\n}`);
  const result = await desktop.run(
    `(tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations", "incomplete"] }).then((result) => ({
      passed: result.passes.length,
      findings: result.violations.flatMap((violation) => violation.nodes.map((node) => violation.id + " " + node.target.join(" ") + ": " + (node.failureSummary || violation.help))),
      undecided: result.incomplete.filter((entry) => entry.id === "color-contrast").flatMap((entry) => entry.nodes.map((node) => node.target.join(" "))),
    }))`,
    WCAG_AA,
  );
  assert.ok(result.passed > 0, `axe ran its rules: ${JSON.stringify(result)}`);
  const texts = await desktop.run(`(targets) => (${undecidedTexts})(targets)`, result.undecided);
  // The page without its text, drawn: a sheet of the document's own, which no policy refuses.
  await desktop.run(`(css) => {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(css);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    window.__noText = sheet;
    return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true))));
  }`, NO_TEXT);
  const shot = await desktop.shot();
  const moving = await desktop.run(`() => document.getAnimations().some((animation) => animation.playState === "running")`);
  await desktop.run(`() => { document.adoptedStyleSheets = document.adoptedStyleSheets.filter((sheet) => sheet !== window.__noText); }`);
  const textsAfter = await desktop.run(`(targets) => (${undecidedTexts})(targets)`, result.undecided);
  const atRest = !moving && JSON.stringify(textsAfter) === JSON.stringify(texts);
  // The shot is of the page's viewport at one pixel a CSS pixel, or the texts' boxes miss their pixels.
  assert.equal(Buffer.from(shot, "base64").readUInt32BE(16), await desktop.run(`() => innerWidth`), "the shot's width");
  const ratios = await desktop.run(`(input) => (${measuredContrast})(input)`, { shot, texts });
  assert.ok(Array.isArray(ratios), JSON.stringify(ratios));
  texts.forEach((text, index) => {
    if (ratios[index] < text.needed) result.findings.push(`color-contrast (drawn) ${text.target}: "${text.text}" ${ratios[index].toFixed(2)}:1, needs ${text.needed}:1`);
  });
  return { findings: result.findings, atRest };
}

test("every screen and dialog a new user reaches passes WCAG 2.1 AA in the program's web view", async () => {
  const chain = await startChain();
  const { binary, display, root } = shared;
  const dataDir = dataDirOn(chain, root);
  const picked = join(root, "board-minutes.pdf");
  writeFileSync(picked, Buffer.alloc(300_000, 7));
  rmSync(artifacts, { recursive: true, force: true });
  const desktop = await startDesktop({ binary, display: display.display, dataDir, env: { VORTAN_TEST_PICK: picked }, artifacts });
  const checked = {};
  const check = async (name) => {
    checked[name] = await audit(desktop);
    if (checked[name].length > 0) await desktop.screenshot(shotName(name));
  };
  try {
    await onboardInWindow(desktop, "a long enough password", "", check);
    await check("renting screen");

    await desktop.click('[data-testid="toggle-book"]');
    await desktop.find('[data-testid="order-ladder"]', 30000);
    await check("renting screen with the order book");
    await desktop.click('[data-testid="toggle-book"]');
    await desktop.gone("#book-panel");

    await desktop.click('[data-testid="upload-file"]');
    // The quote (or the market's answer that there is none) and the balance are in.
    await eventually(
      async () =>
        (await desktop.run(`() => {
          const quote = document.querySelector('[data-testid="quote"]');
          const balance = document.querySelector('[data-testid="upload-balance"]');
          return quote !== null && !quote.hasAttribute("aria-busy") && quote.childElementCount > 0 && /USDG/.test(balance?.textContent ?? "");
        }`))
          ? true
          : undefined,
      30000,
      "the upload's quote and balance",
    );
    await check("upload dialog");
    await desktop.click('[data-testid="upload-dialog"] .x');
    await desktop.gone('[data-testid="upload-dialog"] .sheet');

    await desktop.click('[data-testid="sidebar-wallet"]');
    await desktop.find('[data-testid="wallet-dialog"] [data-testid="balance-usdg"]', 30000);
    await check("wallet dialog");
    await desktop.click('[data-testid="open-send"]', 30000);
    await desktop.find('[data-testid="send-dialog"] [data-testid="send-max"]', 30000);
    await check("send dialog");
    await desktop.click('[data-testid="send-dialog"] .x');
    await desktop.gone('[data-testid="send-dialog"] .sheet');
    await desktop.click('[data-testid="wallet-dialog"] .x');
    await desktop.gone('[data-testid="wallet-dialog"] .sheet');

    await desktop.click('a[href="/host"]');
    await desktop.find('[data-testid="storage-panel"]', 30000);
    await desktop.find('[data-testid="offer-panel"]', 30000);
    await check("hosting screen");
    await desktop.click('[data-testid="choose-storage"]', 30000);
    await desktop.find('[data-testid="storage-dialog"] [data-testid="storage-folder"]', 30000);
    await check("storage folder form");
    const disk = join(root, "disk");
    mkdirSync(disk, { recursive: true });
    await desktop.type('[data-testid="storage-folder"]', disk);
    await desktop.type('[data-testid="storage-alloc"]', "1");
    await desktop.click('[data-testid="save-storage"]');
    await desktop.gone('[data-testid="storage-dialog"] .sheet', 30000);
    await desktop.click('[data-testid="remove-storage"]', 30000);
    await desktop.find('[data-testid="confirm-dialog"] [data-testid="confirm-consequence"]', 30000);
    await check("question before removing the storage folder");

    assert.equal(Object.keys(checked).length, 13);
    assert.deepEqual(Object.entries(checked).filter(([, findings]) => findings.length > 0), []);
  } catch (error) {
    await desktop.screenshot("failed").catch(() => undefined);
    throw error;
  } finally {
    await desktop.stop();
    await chain.stop();
  }
});
